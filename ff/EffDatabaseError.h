// The client's one exception type: a failed database operation, with its result code.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ff {

// Raised by every client operation that fails (and by Check). Carries the result code (0 when
// the failure has none) and the finished message in one of the client's three forms:
//   "FlashFiler: %s [$%x/%d]"           a result code (text, hex code, decimal code)
//   "FlashFiler: %s: %s [$%x/%d]"       a component's failure with a code
//   "FlashFiler: %s: %s [no error code]" a component's failure without one
// %x is upper-case hexadecimal without leading zeros: 8712 reads "[$2208/8712]". When the
// server gave a reason (what the failure concerns and why, in the database's own words), it
// follows that first line on a line of its own; the first line stays as above.
class EffDatabaseError : public std::exception {
public:
    // Form 1: the client's text for `code`, then `reason` when not empty. Never throws
    // anything but std::bad_alloc.
    static EffDatabaseError FromCode(std::int32_t code, const std::string& reason = {});
    // Form 2: `component` is the failing component's name, `text` the failure's text; then
    // `reason` when not empty.
    static EffDatabaseError ForComponent(const std::string& component, const std::string& text,
                                         std::int32_t code, const std::string& reason = {});
    // Form 3: a component failure that has no result code; ErrorCode() is 0.
    static EffDatabaseError ForComponent(const std::string& component, const std::string& text);

    // The result code, 0 for form 3.
    std::int32_t ErrorCode() const noexcept { return code_; }
    // The text without the "FlashFiler:" frame, e.g. "Could not find object.".
    const std::string& ErrorText() const noexcept { return text_; }
    // The server's reason after the first line; "" when it gave none.
    const std::string& Reason() const noexcept { return reason_; }
    // The finished message in its form.
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    EffDatabaseError(std::int32_t code, std::string text, std::string message,
                     std::string reason = {});
    std::int32_t code_;
    std::string text_;
    std::string reason_;
    std::string message_;
};

} // namespace ff
