// Composing the client's error messages.
#include "ff/EffDatabaseError.h"

#include "ff/Check.h"

#include <cstdio>

namespace ff {

namespace {

// Composes the finished message once, when the error is made, so that what() only returns a stored
// string. The factories build the first line from the text and this suffix, or a fixed tag when
// there is no code, and the private constructor appends the reason. The hexadecimal part shows the
// code's 32 bits unsigned: -1 gives "[$FFFFFFFF/-1]". The longest result has 23 characters, so the
// buffer holds it.
std::string codeSuffix(std::int32_t code) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "[$%X/%d]", static_cast<unsigned>(code), code);
    return buf;
}

// The message's first line, then the reason on the lines after it.
std::string withReason(std::string firstLine, const std::string& reason) {
    if (!reason.empty())
        firstLine += "\n" + reason;
    return firstLine;
}

} // namespace

// Members are initialised in their declared order, reason_ before message_. message_ must read the
// member reason_, because the parameter has already been moved from.
EffDatabaseError::EffDatabaseError(std::int32_t code, std::string text, std::string message,
                                   std::string reason)
    : code_(code), text_(std::move(text)), reason_(std::move(reason)),
      message_(withReason(std::move(message), reason_)) {}

EffDatabaseError EffDatabaseError::FromCode(std::int32_t code, const std::string& reason) {
    std::string text = ResultText(code);
    // Composed before `text` is moved into the constructor on the next line.
    std::string message = "FlashFiler: " + text + " " + codeSuffix(code);
    return EffDatabaseError(code, std::move(text), std::move(message), reason);
}

EffDatabaseError EffDatabaseError::ForComponent(const std::string& component,
                                                const std::string& text, std::int32_t code,
                                                const std::string& reason) {
    return EffDatabaseError(
        code, text, "FlashFiler: " + component + ": " + text + " " + codeSuffix(code), reason);
}

EffDatabaseError EffDatabaseError::ForComponent(const std::string& component,
                                                const std::string& text) {
    // Passing code 0 to the overload above would end the message in "[$0/0]" instead.
    return EffDatabaseError(0, text, "FlashFiler: " + component + ": " + text + " [no error code]");
}

} // namespace ff
