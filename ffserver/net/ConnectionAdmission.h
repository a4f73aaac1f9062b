// Which connections the server takes: limits per peer address, in all, and for strangers.
#pragma once

#include "util/Clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ffserver::net {

// How many connections the server takes.
struct AdmissionLimits {
    std::size_t perAddress = 32; // connections of one address, strangers or not
    std::size_t strangers = 32;  // connections of all addresses not logged on yet
    std::size_t total = 256;     // all connections
};

// The books of the open connections, by peer address. A connection is a stranger until it has
// logged on (or, without users, said hello from loopback); strangers have a small pool of
// their own, so that connections that never log on cannot take the places of those that
// did. Thread-safe.
class ConnectionAdmission {
public:
    using Limits = AdmissionLimits;

    // What to do with a new connection.
    struct Decision {
        bool admitted = false;
        std::uint64_t evict = 0; // when not 0: the stranger to close to make room
        std::string reason;      // why it was refused, for the log
    };

    // The churn of addresses fades by `clock`'s time (not owned; must outlive the books).
    explicit ConnectionAdmission(Limits limits = {}, const util::Clock& clock = util::steadyClock())
        : limits_(limits), clock_(clock) {}

    // Books connection `id` (unique, rising, never 0) from `address` as a stranger, or refuses
    // it. When the strangers' pool is full, a stranger of the address that holds the most of
    // it makes room, as long as that address holds more than the newcomer's: an address at
    // its limit cannot keep another one out. Among addresses that hold as many, one whose
    // oldest stranger has had time to log on and has not gives way first, then the one whose
    // connections had most often ended without a logon of late when its strangers came: many
    // addresses that reconnect whenever they are evicted then evict each other, not a
    // newcomer who connects and logs on.
    Decision admit(std::uint64_t id, const std::string& address);
    // Moves `id` from the strangers to the logged-on connections. False when it is no longer
    // booked (it was evicted): the connection must end.
    bool loggedOn(std::uint64_t id);
    // Forgets `id`; nothing when it is not booked.
    void release(std::uint64_t id);

    std::size_t strangers() const;
    std::size_t total() const;

private:
    using TimePoint = util::Clock::TimePoint;
    struct Address {
        std::set<std::uint64_t> strangers; // oldest first
        std::size_t loggedOn = 0;
    };
    // How often connections of an address ended of late without a logon (evicted, or gone
    // before logging on): each adds 1, and the sum halves every few seconds.
    struct Churn {
        double score = 0;
        TimePoint at{};
    };
    void eraseLocked(std::uint64_t id, const std::string& address, bool stranger);
    double churnLocked(const std::string& address, TimePoint now) const;
    void noteStrandedLocked(const std::string& address, TimePoint now);

    const Limits limits_;
    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Address> addresses_;
    std::map<std::uint64_t, std::string> addressOf_;
    std::size_t strangers_ = 0;
    std::map<std::string, Churn> churn_;
    // Each stranger's address's churn when it came, and when that was.
    struct Admitted {
        long churn = 0;
        TimePoint at{};
    };
    std::map<std::uint64_t, Admitted> admitted_;
};

} // namespace ffserver::net
