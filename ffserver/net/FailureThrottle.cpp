// Back-off for failed logons, shared by all connections: per address group, per name, in all.
#include "ffserver/net/FailureThrottle.h"

#include "util/Util.h"

#include <algorithm>
#include <asio/ip/address.hpp>

namespace ffserver::net {

namespace {

constexpr auto kForgetAfter = std::chrono::minutes(15);

} // namespace

// The defaults give an interval of 100 ms and a span of 19 * 100 ms = 1.9 s. The lower bounds keep
// a rate of 0 from dividing by zero and a burst of 0 from giving a negative span. The span is
// computed from interval_, which must therefore stay declared before it.
FailureThrottle::FailureThrottle(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                 const util::Clock& clock, LogonCeiling ceiling)
    : base_(base), cap_(cap), clock_(clock),
      interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(1.0 / std::max(ceiling.perSecond, 1e-3)))),
      burstSpan_(interval_ * std::max(ceiling.burst - 1, 0)) {}

std::string FailureThrottle::addressGroup(const std::string& address) {
    asio::error_code ec;
    const auto parsed = asio::ip::make_address(address, ec);
    if (ec)
        return address;
    if (parsed.is_v4())
        return parsed.to_v4().to_string();
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // One subscriber is commonly given a whole /64: its addresses are one peer here.
    auto bytes = v6.to_bytes();
    // Clears the lower 8 of the 16 bytes: 2001:db8:0:1::5 becomes 2001:db8:0:1::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string FailureThrottle::addressKey(const std::string& address) {
    return "a " + addressGroup(address);
}

std::string FailureThrottle::nameKey(const std::string& userName) {
    return "n " + util::asciiLowered(userName);
}

// Runs with mutex_ held. An entry whose `last` lies ahead, set by a booked turn, gives a negative
// age and stays.
void FailureThrottle::prune(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.last > kForgetAfter)
            it = entries_.erase(it);
        else
            ++it;
    }
}

FailureThrottle::TimePoint FailureThrottle::reserve(const LogonAttempt& attempt, TimePoint latest) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    Entry* held[2] = {nullptr, nullptr};
    auto turn = now;
    int i = 0;
    for (const std::string& key : {addressKey(attempt.address), nameKey(attempt.userName)}) {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            held[i] = &it->second;
            turn = std::max(turn, it->second.notBefore);
        }
        ++i;
    }
    // Twenty attempts at time T move ceilingDue_ to T + 2 s, so the twenty-first gets T + 2 s -
    // 1.9 s = T + 100 ms.
    turn = std::max(turn, ceilingDue_ - burstSpan_);
    // Nothing has been changed up to here, so giving up leaves no trace.
    if (turn > latest)
        return turn;
    for (Entry* e : held)
        if (e) {
            // With three failures and a base of 250 ms the delay is 1 s: of two parallel attempts,
            // the second gets its turn 1 s after the first.
            e->notBefore = std::max(e->notBefore, turn + delayAfter(e->failures));
            e->last = std::max(e->last, turn);
        }
    // Starting from no earlier than the turn keeps idle time from saving up more than one burst.
    ceilingDue_ = std::max(ceilingDue_, turn) + interval_;
    return turn;
}

void FailureThrottle::recordFailure(const LogonAttempt& attempt) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    prune(now);
    for (const std::string& key : {addressKey(attempt.address), nameKey(attempt.userName)}) {
        Entry& e = entries_[key];
        e.failures++;
        e.last = std::max(e.last, now);
        // The delay counts from the failure itself, but never pulls in a turn that parallel
        // attempts have already pushed further out.
        e.notBefore = std::max(e.notBefore, now + delayAfter(e.failures));
    }
}

void FailureThrottle::recordSuccess(const LogonAttempt& attempt) {
    std::lock_guard lock(mutex_);
    entries_.erase(addressKey(attempt.address));
    entries_.erase(nameKey(attempt.userName));
    ceilingDue_ -= interval_;
}

// With the defaults: 250 ms, 500 ms, 1 s, and so on up to 8 s from the sixth failure. Doubling
// stops at the cap, so a large count cannot overflow.
std::chrono::milliseconds FailureThrottle::delayAfter(int failures) const {
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    auto delay = base_;
    for (int i = 1; i < failures && delay < cap_; ++i)
        delay *= 2;
    return delay > cap_ ? cap_ : delay;
}

// Needs mutex_ held. Looks up without inserting, so asking about an unknown key adds no entry.
int FailureThrottle::failuresLocked(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.failures;
}

int FailureThrottle::failuresOfAddress(const std::string& address) {
    std::lock_guard lock(mutex_);
    return failuresLocked(addressKey(address));
}

int FailureThrottle::failuresOfName(const std::string& userName) {
    std::lock_guard lock(mutex_);
    return failuresLocked(nameKey(userName));
}

} // namespace ffserver::net
