// Where the server's time comes from: the time now, and waiting on a condition variable until
// a predicate holds or a deadline passes. The shipped programs use steadyClock(); tests pass a
// ManualClock (tests/support) so that expiry, holds and throttles are driven step by step
// instead of by waiting for real time to pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace util {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // The time now on this clock. Thread-safe; never blocks or throws.
    virtual TimePoint now() const = 0;

    // Blocks until `done()` holds or this clock reaches `deadline`, as
    // std::condition_variable::wait_until does: `lock` holds the mutex that guards what
    // `done` reads and is held again on return; whoever makes `done` true notifies `changed`.
    // Returns done(). Thread-safe; throws only what `done` throws.
    virtual bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline, const std::function<bool()>& done) const = 0;

    // waitUntil with a deadline `wait` from now.
    bool waitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 Duration wait, const std::function<bool()>& done) const {
        return waitUntil(changed, lock, now() + wait, done);
    }
};

// The real monotonic clock (std::chrono::steady_clock). Lives for the whole process.
const Clock& steadyClock();

} // namespace util
