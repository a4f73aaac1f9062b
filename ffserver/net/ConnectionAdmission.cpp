// The books of open connections by address, and the choice of whom to take or turn away.
#include "ffserver/net/ConnectionAdmission.h"

namespace ffserver::net {

ConnectionAdmission::Decision ConnectionAdmission::admit(std::uint64_t id,
                                                         const std::string& address) {
    std::lock_guard lock(mutex_);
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
        // Make room by closing a stranger of the address that holds the most of the pool.
        const std::string* top = nullptr;
        std::size_t topCount = 0;
        std::uint64_t topOldest = 0;
        for (const auto& [name, entry] : addresses_) {
            const std::size_t count = entry.strangers.size();
            if (count == 0)
                continue;
            const std::uint64_t oldest = *entry.strangers.begin();
            if (count > topCount || (count == topCount && oldest < topOldest)) {
                top = &name;
                topCount = count;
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
    decision.admitted = true;
    return decision;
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
    const auto entry = addresses_.find(address);
    if (entry == addresses_.end())
        return;
    if (stranger) {
        entry->second.strangers.erase(id);
        --strangers_;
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
