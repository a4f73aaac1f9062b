// Slows down repeated failed logons from one peer address, across its connections.
#pragma once

#include "util/Clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace ffserver::net {

// Thread-safe. After n failures in a row from one peer, its next logon attempt is checked no
// sooner than base * 2^(n-1) (at most `cap`) after the last failure, and parallel attempts
// of that peer are checked one such delay apart. A success clears the peer;
// peers quiet for 15 minutes are forgotten. Time is `clock`'s (not owned; must outlive the
// throttle).
class FailureThrottle {
public:
    using TimePoint = util::Clock::TimePoint;
    explicit FailureThrottle(std::chrono::milliseconds base = std::chrono::milliseconds(250),
                             std::chrono::milliseconds cap = std::chrono::seconds(8),
                             const util::Clock& clock = util::steadyClock());

    // The time before which a logon answer to `peer` must not be sent.
    TimePoint notBefore(const std::string& peer);
    // Books the next turn of `peer` to have a logon attempt checked, and gives its time: the
    // attempts of one address take turns, however many connections it opens, each turn the
    // present delay after the one before. Now for a peer without failures. A turn later than
    // `latest` is not booked (the caller gives up), so that abandoned attempts do not push
    // the address's turns ever further out.
    TimePoint reserve(const std::string& peer, TimePoint latest = TimePoint::max());
    void recordFailure(const std::string& peer);
    void recordSuccess(const std::string& peer);
    int failures(const std::string& peer);
    // The wait after `failures` failures in a row: base * 2^(failures-1), at most the cap.
    std::chrono::milliseconds delayAfter(int failures) const;
    const util::Clock& clock() const { return clock_; }

private:
    struct Entry {
        int failures = 0;
        TimePoint last{};
        TimePoint notBefore{};
    };
    void prune(TimePoint now);
    std::chrono::milliseconds base_, cap_;
    const util::Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> peers_;
};

} // namespace ffserver::net
