// The manual clock tests use in place of real time: a wait ends when its condition holds or
// when the test moves the clock past its deadline, and not before.
#include "tests/support/ManualClock.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using testing_support::ManualClock;
using namespace std::chrono_literals;

namespace {

// Waits (for real, at most 10 s) until `clock` has `count` waiters.
bool waitForWaiters(const ManualClock& clock, int count) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (clock.waiters() != count) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(ManualClock, AWaitEndsOnlyWhenTheClockReachesItsDeadline) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    const auto deadline = clock.now() + 10s;
    auto waited = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.waitUntil(changed, lock, deadline, [] { return false; });
    });
    ASSERT_TRUE(waitForWaiters(clock, 1));
    clock.advance(9s);
    // Woken by the step, it checked its deadline and went on waiting.
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(clock.waiters(), 1);
    clock.advance(1s);
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(clock.waiters(), 0);
    EXPECT_EQ(clock.now(), deadline);
}

TEST(ManualClock, AWaitEndsWhenItsConditionHoldsWithoutTheClockMoving) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    auto waited = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return clock.waitFor(changed, lock, 1h, [&] { return ready; });
    });
    ASSERT_TRUE(waitForWaiters(clock, 1));
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    changed.notify_all();
    EXPECT_TRUE(waited.get());
}
