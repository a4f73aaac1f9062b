// Which connections the server takes: limits per peer address, in all, and for strangers.
#pragma once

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

    explicit ConnectionAdmission(Limits limits = {}) : limits_(limits) {}

    // Books connection `id` (unique, rising, never 0) from `address` as a stranger, or refuses
    // it. When the strangers' pool is full, the oldest stranger of the address that holds the
    // most of it makes room, as long as that address holds more than the newcomer's: an
    // address at its limit cannot keep another one out.
    Decision admit(std::uint64_t id, const std::string& address);
    // Moves `id` from the strangers to the logged-on connections. False when it is no longer
    // booked (it was evicted): the connection must end.
    bool loggedOn(std::uint64_t id);
    // Forgets `id`; nothing when it is not booked.
    void release(std::uint64_t id);

    std::size_t strangers() const;
    std::size_t total() const;

private:
    struct Address {
        std::set<std::uint64_t> strangers; // oldest first
        std::size_t loggedOn = 0;
    };
    void eraseLocked(std::uint64_t id, const std::string& address, bool stranger);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Address> addresses_;
    std::map<std::uint64_t, std::string> addressOf_;
    std::size_t strangers_ = 0;
};

} // namespace ffserver::net
