// A clock that tests move by hand: now() stays where the test put it, and a wait on it ends
// when its condition holds or when the test advances the clock past its deadline, never
// because real time passed.
#pragma once

#include "util/Clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

class ManualClock final : public util::Clock {
public:
    // Starts at an arbitrary fixed point well after the steady clock's epoch.
    ManualClock();

    TimePoint now() const override;

    // Blocks until `done()` holds or advance() has moved the clock to `deadline`. Like a
    // condition variable's wait, it releases `lock` while it waits.
    bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline, const std::function<bool()>& done) const override;

    // Moves the clock forward by `step` and wakes every waiter so that it checks its deadline
    // again. Thread-safe; must not be called with a waiter's mutex held.
    void advance(Duration step);

    // How many threads wait on this clock now: a test advances once a waiter it expects has
    // arrived (wait for waiters() to reach the count, with a real deadline).
    int waiters() const;

    // Blocks until at least `count` threads wait on this clock or `within` (real time) has
    // passed; whether they do.
    bool waitForWaiters(int count,
                        std::chrono::milliseconds within = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::condition_variable* changed;
        std::mutex* mutex;
    };

    // Lock order: mutex_, then a waiter's mutex. A waiter takes mutex_ only with its own
    // mutex released, so that advance() can hold mutex_ while it wakes the waiters.
    mutable std::mutex mutex_;
    std::atomic<TimePoint::rep> now_;
    mutable std::vector<Waiter> waiting_;
    mutable std::condition_variable waitingChanged_;
};

} // namespace testing_support
