// Keeps a flood of like events from flooding the log.
#pragma once

#include "util/Clock.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace ffserver::net {

// A token bucket over log lines: up to `burst` lines at once, then `perSecond`, by `clock`'s
// time (not owned; must outlive the limit). The lines left out are counted, and the next line
// that passes says how many there were. Thread-safe.
class LogRateLimit {
public:
    explicit LogRateLimit(double perSecond = 1, double burst = 10,
                          const util::Clock& clock = util::steadyClock())
        : perSecond_(perSecond), burst_(burst), clock_(clock), last_(clock.now()) {}

    // The line to log now ("" when it is to be left out): `line`, followed by how many like
    // lines were left out before it, if any. Never blocks for long.
    std::string pass(const std::string& line);

private:
    std::mutex mutex_;
    const double perSecond_;
    const double burst_;
    const util::Clock& clock_;
    double tokens_ = burst_;
    util::Clock::TimePoint last_;
    std::size_t dropped_ = 0;
};

} // namespace ffserver::net
