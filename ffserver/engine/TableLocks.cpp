// Shared and exclusive table locks with bounded waits.
#include "ffserver/engine/TableLocks.h"

#include <chrono>

namespace ffserver {

// Grants table locks from a map that has entries only for tables in use, so a missing entry means
// free. Acquiring tests availability and records the lock under one hold of mutex_, which the two
// Locked helpers expect their caller to have. release() undoes the record, wakes the waiters to
// test again, then runs the listener.
bool TableLocks::availableLocked(const std::string& table, Kind kind) const {
    const auto it = entries_.find(table);
    if (it == entries_.end())
        return true;
    return kind == Kind::Shared ? !it->second.exclusive
                                : !it->second.exclusive && it->second.shared == 0;
}

void TableLocks::takeLocked(const std::string& table, Kind kind) {
    auto& entry = entries_[table];
    if (kind == Kind::Shared)
        ++entry.shared;
    else
        entry.exclusive = true;
}

ResultCode TableLocks::acquire(const std::string& table, Kind kind, std::int32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto deadline = clock_.now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    // Shutdown also ends the wait, so a true result does not yet mean the table is free;
    // shuttingDown_ must be tested before taking the lock.
    auto available = [&] { return shuttingDown_ || availableLocked(table, kind); };
    if (!clock_.waitUntil(released_, lock, deadline, available))
        return kTableLocked;
    if (shuttingDown_)
        return kServerShuttingDown;
    takeLocked(table, kind);
    return kOk;
}

ResultCode TableLocks::tryAcquireAll(const std::vector<Request>& requests) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_)
        return kServerShuttingDown;
    // Nothing is recorded until every request has passed, so a refusal has nothing to undo.
    for (const auto& request : requests)
        if (!availableLocked(request.table, request.kind))
            return kTableLocked;
    for (const auto& request : requests)
        takeLocked(request.table, request.kind);
    return kOk;
}

void TableLocks::setReleaseListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void TableLocks::release(const std::string& table, Kind kind) {
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(table);
        if (it == entries_.end())
            return;
        if (kind == Kind::Shared && it->second.shared > 0)
            --it->second.shared;
        else if (kind == Kind::Exclusive)
            it->second.exclusive = false;
        if (it->second.shared == 0 && !it->second.exclusive)
            entries_.erase(it);
    }
    // Waiters for all tables share one condition variable; waking just one might pick a waiter
    // whose table is still held.
    released_.notify_all();
    // mutex_ is free by now, so the listener may acquire locks, but calling release() from it
    // would lock listenerMutex_ twice on one thread.
    std::lock_guard lock(listenerMutex_);
    if (listener_)
        listener_();
}

void TableLocks::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    released_.notify_all();
}

} // namespace ffserver
