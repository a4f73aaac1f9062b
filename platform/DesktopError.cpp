// The operating-system error of the desktop bus and the per-thread last error code.
#include "platform/DesktopError.h"

#include <cstring>

namespace desktop {

namespace {

thread_local int lastError = 0;

std::string format(int code, const std::string& text) {
    if (code == 0 && text.empty())
        return "A call to an operating system function failed";
    return "System Error. Code: " + std::to_string(code) + ". " + text;
}

} // namespace

OSError::OSError(int code) : OSError(code, code == 0 ? std::string() : std::strerror(code)) {}

OSError::OSError(int code, const std::string& text)
    : std::runtime_error(format(code, text)), code_(code) {}

int getLastError() noexcept {
    return lastError;
}

void setLastError(int code) noexcept {
    lastError = code;
}

void raiseLastOSError() {
    throw OSError(lastError);
}

} // namespace desktop
