// The token bucket that thins out repeated log lines.
#include "ffserver/net/LogRateLimit.h"

#include <algorithm>

namespace ffserver::net {

// Earns tokens for the time since the last call, then spends one to pass the line or counts the
// line as dropped.
std::string LogRateLimit::pass(const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    tokens_ =
        std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    // Moves on even when the line is then dropped; otherwise the next call would credit the same
    // time twice.
    last_ = now;
    if (tokens_ < 1) {
        ++dropped_;
        return {};
    }
    tokens_ -= 1;
    if (dropped_ == 0)
        return line;
    const std::string out =
        line + " (and " + std::to_string(dropped_) + " more like it, not logged)";
    dropped_ = 0;
    return out;
}

} // namespace ffserver::net
