// The books of open connections by address, and the choice of whom to take or turn away.
#include "ffserver/net/ConnectionAdmission.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>

namespace ffserver::net {

namespace {

// The time a stranger is given to log on before a newcomer of an address that holds as many
// strangers may take its place: more than a logon with the slowest key derivation takes.
constexpr std::chrono::seconds kLogonGrace{5};

} // namespace

ConnectionAdmission::Decision ConnectionAdmission::admit(std::uint64_t id,
                                                         const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    Decision decision;
    const auto found = addresses_.find(address);
    const std::size_t mine =
        found == addresses_.end() ? 0 : found->second.strangers.size() + found->second.loggedOn;
    const std::size_t myStrangers = found == addresses_.end() ? 0 : found->second.strangers.size();
    if (mine >= limits_.perAddress) {
        decision.reason = std::to_string(limits_.perAddress) + " connections from this address";
        return decision;
    }
    if (addressOf_.size() >= limits_.total && strangers_ == 0) {
        decision.reason = std::to_string(limits_.total) + " connections in all";
        return decision;
    }
    if (strangers_ >= limits_.strangers || addressOf_.size() >= limits_.total) {
        // Make room by closing the oldest stranger of the address that holds the most of
        // the pool. Of addresses that hold as many, first one whose oldest stranger has had
        // the time a logon takes and still has not logged on; then the one whose connections
        // had most often ended without a logon when its strangers came (kept while they wait,
        // so that a flooder that sits still does not come to look like a newcomer); then the
        // oldest.
        const std::string* top = nullptr;
        std::size_t topCount = 0;
        bool topStale = false;
        long topChurn = 0;
        std::uint64_t topOldest = 0;
        for (const auto& [name, entry] : addresses_) {
            const std::size_t count = entry.strangers.size();
            if (count == 0)
                continue;
            const std::uint64_t oldest = *entry.strangers.begin();
            const bool stale = now - admitted_[oldest].at > kLogonGrace;
            long churn = 0;
            for (const std::uint64_t stranger : entry.strangers)
                churn = std::max(churn, admitted_[stranger].churn);
            const auto key = std::make_tuple(count, stale, churn);
            const auto topKey = std::make_tuple(topCount, topStale, topChurn);
            if (!top || key > topKey || (key == topKey && oldest < topOldest)) {
                top = &name;
                topCount = count;
                topStale = stale;
                topChurn = churn;
                topOldest = oldest;
            }
        }
        if (!top || topCount <= myStrangers) {
            decision.reason = addressOf_.size() >= limits_.total
                                  ? std::to_string(limits_.total) + " connections in all"
                                  : std::to_string(limits_.strangers) +
                                        " connections are waiting for their logon";
            return decision;
        }
        decision.evict = topOldest;
        const std::string victim = *top; // the entry may go with its last stranger
        eraseLocked(topOldest, victim, true);
    }
    addresses_[address].strangers.insert(id);
    addressOf_[id] = address;
    ++strangers_;
    admitted_[id] = {std::lround(churnLocked(address, now)), now};
    decision.admitted = true;
    return decision;
}

namespace {

// How long it takes an address's churn to halve.
constexpr double kChurnHalfLifeSeconds = 5.0;
// The most addresses whose churn is remembered; the least churning are forgotten first.
constexpr std::size_t kChurnAddresses = 4096;

double decayed(double score, std::chrono::steady_clock::duration since) {
    const double seconds = std::chrono::duration<double>(since).count();
    return score * std::exp2(-seconds / kChurnHalfLifeSeconds);
}

} // namespace

double ConnectionAdmission::churnLocked(const std::string& address, TimePoint now) const {
    const auto it = churn_.find(address);
    return it == churn_.end() ? 0 : decayed(it->second.score, now - it->second.at);
}

void ConnectionAdmission::noteStrandedLocked(const std::string& address, TimePoint now) {
    if (churn_.size() >= kChurnAddresses && churn_.count(address) == 0) {
        // Forget the addresses that have been quiet longest (their churn is lowest).
        for (auto it = churn_.begin(); it != churn_.end();)
            it = decayed(it->second.score, now - it->second.at) < 0.5 ? churn_.erase(it)
                                                                      : std::next(it);
        if (churn_.size() >= kChurnAddresses) {
            auto lowest = churn_.begin();
            for (auto it = churn_.begin(); it != churn_.end(); ++it)
                if (decayed(it->second.score, now - it->second.at) <
                    decayed(lowest->second.score, now - lowest->second.at))
                    lowest = it;
            churn_.erase(lowest);
        }
    }
    Churn& churn = churn_[address];
    churn.score = decayed(churn.score, now - churn.at) + 1;
    churn.at = now;
}

bool ConnectionAdmission::loggedOn(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = addressOf_.find(id);
    if (it == addressOf_.end())
        return false;
    auto& entry = addresses_[it->second];
    if (entry.strangers.erase(id) == 1) {
        --strangers_;
        ++entry.loggedOn;
        admitted_.erase(id);
    }
    return true;
}

void ConnectionAdmission::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = addressOf_.find(id);
    if (it == addressOf_.end())
        return;
    const std::string address = it->second;
    const auto entry = addresses_.find(address);
    const bool stranger = entry != addresses_.end() && entry->second.strangers.count(id) == 1;
    eraseLocked(id, address, stranger);
}

void ConnectionAdmission::eraseLocked(std::uint64_t id, const std::string& address, bool stranger) {
    addressOf_.erase(id);
    admitted_.erase(id);
    const auto entry = addresses_.find(address);
    if (entry == addresses_.end())
        return;
    if (stranger) {
        entry->second.strangers.erase(id);
        --strangers_;
        noteStrandedLocked(address, clock_.now());
    } else if (entry->second.loggedOn > 0) {
        --entry->second.loggedOn;
    }
    if (entry->second.strangers.empty() && entry->second.loggedOn == 0)
        addresses_.erase(entry);
}

std::size_t ConnectionAdmission::strangers() const {
    std::lock_guard lock(mutex_);
    return strangers_;
}

std::size_t ConnectionAdmission::total() const {
    std::lock_guard lock(mutex_);
    return addressOf_.size();
}

} // namespace ffserver::net
