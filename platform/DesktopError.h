// The operating-system error of the desktop bus: a per-thread last error code and the exception
// that carries it with the system's text.
#pragma once

#include <stdexcept>
#include <string>

namespace desktop {

// A failed system call of the desktop bus (or one of its own checks). what() gives the error
// code and the system's text for it: "System Error. Code: 22. Invalid argument".
class OSError : public std::runtime_error {
public:
    // Uses the system's text for `code` (strerror).
    explicit OSError(int code);
    // Uses `text` instead of the system's text, for the bus's own checks.
    OSError(int code, const std::string& text);

    int code() const noexcept { return code_; }

private:
    int code_;
};

// The last error code that a desktop call of this thread set (an errno value); 0 when none.
// Calls that report failure by a zero result set it, as the system's calls do.
int getLastError() noexcept;
void setLastError(int code) noexcept;

// Throws OSError for getLastError() of this thread.
[[noreturn]] void raiseLastOSError();

} // namespace desktop
