// Composing the client's error messages.
#include "ff/EffDatabaseError.h"

#include "ff/Check.h"

#include <cstdio>

namespace ff {

namespace {

std::string codeSuffix(std::int32_t code) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "[$%X/%d]", static_cast<unsigned>(code), code);
    return buf;
}

} // namespace

EffDatabaseError::EffDatabaseError(std::int32_t code, std::string text, std::string message)
    : code_(code), text_(std::move(text)), message_(std::move(message)) {}

EffDatabaseError EffDatabaseError::FromCode(std::int32_t code) {
    std::string text = ResultText(code);
    std::string message = "FlashFiler: " + text + " " + codeSuffix(code);
    return EffDatabaseError(code, std::move(text), std::move(message));
}

EffDatabaseError EffDatabaseError::ForComponent(const std::string& component,
                                                const std::string& text, std::int32_t code) {
    return EffDatabaseError(code, text,
                            "FlashFiler: " + component + ": " + text + " " + codeSuffix(code));
}

EffDatabaseError EffDatabaseError::ForComponent(const std::string& component,
                                                const std::string& text) {
    return EffDatabaseError(0, text, "FlashFiler: " + component + ": " + text + " [no error code]");
}

} // namespace ff
