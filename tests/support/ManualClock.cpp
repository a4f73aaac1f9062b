/*
 * Keeps time as an atomic tick count that moves only in advance(), and lets threads wait for a
 * condition or a deadline on that count. A waiting thread registers its condition variable and
 * mutex in a shared list, sleeps, and takes its entry out again before it returns. advance()
 * changes the count first and then goes through the list to wake the sleepers, who compare their
 * deadlines with the new time.
 */
#include "tests/support/ManualClock.h"

#include <algorithm>

namespace testing_support {

ManualClock::ManualClock()
    : now_((TimePoint{} + std::chrono::hours(24)).time_since_epoch().count()) {}

util::Clock::TimePoint ManualClock::now() const {
    return TimePoint(Duration(now_.load()));
}

bool ManualClock::waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const std::function<bool()>& done) const {
    const Waiter self{&changed, lock.mutex()};
    lock.unlock();
    {
        std::lock_guard guard(mutex_);
        waiting_.push_back(self);
    }
    lock.lock();
    // advance() takes this waiter's mutex before it notifies, so a move of the clock between
    // the check and the wait cannot be missed.
    while (!done() && now() < deadline)
        changed.wait(lock);
    lock.unlock();
    {
        std::lock_guard guard(mutex_);
        // Two threads waiting on the same pair have equal entries; each removes one, so the count
        // stays right whichever is erased.
        const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) {
            return w.changed == self.changed && w.mutex == self.mutex;
        });
        waiting_.erase(it);
    }
    lock.lock();
    return done();
}

void ManualClock::advance(Duration step) {
    std::lock_guard guard(mutex_);
    now_ += step.count();
    // Holding mutex_ through the loop keeps the pointers valid, since a waiter needs it to remove
    // its entry before returning.
    for (const Waiter& waiter : waiting_) {
        std::lock_guard held(*waiter.mutex);
        waiter.changed->notify_all();
    }
}

int ManualClock::waiters() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(waiting_.size());
}

} // namespace testing_support
