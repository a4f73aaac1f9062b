// Per-address back-off for failed logons, shared by all connections of the address.
#include "ffserver/net/FailureThrottle.h"

#include <algorithm>

namespace ffserver::net {

FailureThrottle::FailureThrottle(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                 const util::Clock& clock)
    : base_(base), cap_(cap), clock_(clock) {}

void FailureThrottle::prune(TimePoint now) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.last > std::chrono::minutes(15))
            it = peers_.erase(it);
        else
            ++it;
    }
}

FailureThrottle::TimePoint FailureThrottle::notBefore(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? TimePoint{} : it->second.notBefore;
}

FailureThrottle::TimePoint FailureThrottle::reserve(const std::string& peer, TimePoint latest) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return now;
    Entry& e = it->second;
    const auto turn = std::max(now, e.notBefore);
    if (turn > latest)
        return turn;
    e.notBefore = turn + delayAfter(e.failures);
    e.last = std::max(e.last, turn);
    return turn;
}

void FailureThrottle::recordFailure(const std::string& peer) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    prune(now);
    Entry& e = peers_[peer];
    e.failures++;
    e.last = now;
    e.notBefore = std::max(e.notBefore, now + delayAfter(e.failures));
}

std::chrono::milliseconds FailureThrottle::delayAfter(int failures) const {
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    auto delay = base_;
    for (int i = 1; i < failures && delay < cap_; ++i)
        delay *= 2;
    return delay > cap_ ? cap_ : delay;
}

void FailureThrottle::recordSuccess(const std::string& peer) {
    std::lock_guard lock(mutex_);
    peers_.erase(peer);
}

int FailureThrottle::failures(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.failures;
}

} // namespace ffserver::net
