// Slows down repeated failed logons: per peer address (an IPv6 /64 counting as one), per user
// name, and in all.
#pragma once

#include "util/Clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace ffserver::net {

// One logon attempt as the throttle sees it: where it comes from and the name it is for.
struct LogonAttempt {
    std::string address; // the peer's IP address as text ("127.0.0.1", "::1")
    std::string userName;
};

// How many failed logons the whole server checks, whatever the addresses and names: at most
// `burst` at once, then `perSecond` a second. Logons that succeed give their place back.
struct LogonCeiling {
    double perSecond = 10;
    int burst = 20;
};

// Thread-safe. Failures are counted for the attempt's address group and for its user name
// (without regard to ASCII case, as the users file is searched). After n failures in a row
// of a group or a name, the next attempt that concerns it is checked no sooner than
// base * 2^(n-1) (at most `cap`) after the last failure, and parallel attempts of it are
// checked one such delay apart, whichever connections and addresses they come from: many
// addresses guessing one name are slowed as one address is, and the addresses of one IPv6
// /64 (one subscriber's) are one group. Above that, the server-wide ceiling spaces out the
// attempts once its burst is spent, so that many fresh addresses and names together get no
// more guesses than it allows. A success clears its address group and name; groups and names
// quiet for 15 minutes are forgotten. Time is `clock`'s (not owned; must outlive the throttle).
class FailureThrottle {
public:
    using TimePoint = util::Clock::TimePoint;
    explicit FailureThrottle(std::chrono::milliseconds base = std::chrono::milliseconds(250),
                             std::chrono::milliseconds cap = std::chrono::seconds(8),
                             const util::Clock& clock = util::steadyClock(),
                             LogonCeiling ceiling = {});

    // The group an address's failures count for: an IPv6 address's /64 ("2001:db8::/64"),
    // an IPv4 address (also one mapped into IPv6) itself; text that is no address, as is.
    static std::string addressGroup(const std::string& address);

    // Books the turn of `attempt` to be checked, and gives its time: the attempts that share
    // an address group or a name with failures take turns, each the present delay after the
    // one before, and every attempt takes a place under the server-wide ceiling. Now when
    // nothing holds it back. A turn later than `latest` is not booked (the caller gives up),
    // so that abandoned attempts do not push the turns ever further out.
    TimePoint reserve(const LogonAttempt& attempt, TimePoint latest = TimePoint::max());
    void recordFailure(const LogonAttempt& attempt);
    // Clears the address group and the name, and gives the attempt's place under the ceiling
    // back.
    void recordSuccess(const LogonAttempt& attempt);
    // The failures in a row counted for the group of `address`, and for `userName`.
    int failuresOfAddress(const std::string& address);
    int failuresOfName(const std::string& userName);
    // The wait after `failures` failures in a row: base * 2^(failures-1), at most the cap.
    std::chrono::milliseconds delayAfter(int failures) const;
    const util::Clock& clock() const { return clock_; }

private:
    struct Entry {
        int failures = 0;
        TimePoint last{};
        TimePoint notBefore{};
    };
    static std::string addressKey(const std::string& address);
    static std::string nameKey(const std::string& userName);
    void prune(TimePoint now);
    int failuresLocked(const std::string& key) const;

    std::chrono::milliseconds base_, cap_;
    const util::Clock& clock_;
    // The ceiling as a schedule: each attempt moves `ceilingDue_` one interval on, and an
    // attempt is held until `ceilingDue_` less the burst's worth of intervals.
    std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds burstSpan_;
    std::mutex mutex_;
    TimePoint ceilingDue_{};
    std::map<std::string, Entry> entries_; // by addressKey and nameKey
};

} // namespace ffserver::net
