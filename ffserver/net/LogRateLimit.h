// Keeps a flood of like events from flooding the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace ffserver::net {

// A token bucket over log lines: up to `burst` lines at once, then `perSecond`. The lines left
// out are counted, and the next line that passes says how many there were. Thread-safe.
class LogRateLimit {
public:
    LogRateLimit(double perSecond = 1, double burst = 10) : perSecond_(perSecond), burst_(burst) {}

    // The line to log now ("" when it is to be left out): `line`, followed by how many like
    // lines were left out before it, if any.
    std::string pass(const std::string& line);

private:
    std::mutex mutex_;
    const double perSecond_;
    const double burst_;
    double tokens_ = burst_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::size_t dropped_ = 0;
};

} // namespace ffserver::net
