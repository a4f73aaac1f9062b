// A task's waits: a status query that waits answers a change no sooner than the hold after
// the task's previous answer, its first change at once, and the end of the task at once. The
// task runs on a manual clock, so that a hold ends only when the test moves time on.
#include "ffserver/engine/Task.h"

#include "tests/support/ManualClock.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace ffserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Far beyond any wait the tests below mean to see end by itself.
constexpr auto kRealDeadline = seconds(30);

// One waitForChange on its own thread, and the clock's time when it answered.
struct Answer {
    RebuildStatus status;
    util::Clock::TimePoint at;
};

std::future<Answer> askInBackground(const Task& task, const testing_support::ManualClock& clock,
                                    std::int32_t seenPercent, AnswerHold hold) {
    return std::async(std::launch::async, [&task, &clock, seenPercent, hold] {
        const RebuildStatus status = task.waitForChange(seenPercent, milliseconds(60000), hold);
        return Answer{status, clock.now()};
    });
}

// The answer, once it has come by itself; when it does not come in real time the clock is
// moved past every wait, so that the thread ends, and the test fails.
Answer answerWithoutMovingTheClock(std::future<Answer>& answer,
                                   testing_support::ManualClock& clock) {
    if (answer.wait_for(kRealDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "the answer waited for the clock";
        clock.advance(std::chrono::hours(1));
    }
    return answer.get();
}

TEST(TaskWait, AChangeIsHeldAfterThePreviousAnswerTheFirstAndTheEndAreNot) {
    testing_support::ManualClock clock;
    const milliseconds held(150);
    const AnswerHold hold{held, seconds(60)}; // one watcher: 150 ms
    Task task(1, TaskKind::RebuildIndex, {}, clock);
    task.setRowsTotal(100);

    // The first answer about a task is never held: a short task still shows its first step.
    task.report(10, 0.10);
    auto first = askInBackground(task, clock, 0, hold);
    const Answer firstAnswer = answerWithoutMovingTheClock(first, clock);
    EXPECT_EQ(firstAnswer.status.percentDone, 10);

    // The next change, already there, waits out the hold after that answer: it comes only
    // once the clock has moved the whole hold on.
    task.report(20, 0.20);
    auto next = askInBackground(task, clock, 10, hold);
    clock.advance(held - milliseconds(1));
    clock.advance(milliseconds(1));
    ASSERT_EQ(next.wait_for(kRealDeadline), std::future_status::ready);
    const Answer nextAnswer = next.get();
    EXPECT_GE(nextAnswer.at - firstAnswer.at, held);
    EXPECT_EQ(nextAnswer.status.percentDone, 20);
    EXPECT_EQ(nextAnswer.status.finished, 0);

    // The end is never held.
    task.finish(kOk);
    auto end = askInBackground(task, clock, 20, {seconds(60), seconds(60)});
    const Answer endAnswer = answerWithoutMovingTheClock(end, clock);
    EXPECT_EQ(endAnswer.status.finished, 1);
    EXPECT_EQ(endAnswer.status.percentDone, 100);
}

TEST(TaskWait, TheEndCutsAHoldShortForAWaiterAlreadyWaiting) {
    testing_support::ManualClock clock;
    Task task(1, TaskKind::Pack, {}, clock);
    task.setRowsTotal(100);
    (void)task.waitForChange(0, milliseconds(0)); // an answer, so that the next one is held
    auto answer = askInBackground(task, clock, 0, {milliseconds(30000), milliseconds(30000)});
    // Once the waiter waits on the clock, a step during the hold does not end it; the end does.
    const auto deadline = std::chrono::steady_clock::now() + kRealDeadline;
    while (clock.waiters() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(clock.waiters(), 1);
    task.report(50, 0.5);
    task.finish(kOk);
    const Answer end = answerWithoutMovingTheClock(answer, clock);
    EXPECT_EQ(end.status.finished, 1);
    EXPECT_EQ(end.status.percentDone, 100);
}

TEST(TaskWait, ElapsedTimeComesFromTheTasksClock) {
    testing_support::ManualClock clock;
    Task task(1, TaskKind::Pack, {}, clock);
    clock.advance(milliseconds(1234));
    EXPECT_EQ(task.status().elapsedMs, 1234);
    task.finish(kOk);
    clock.advance(milliseconds(5000));
    EXPECT_EQ(task.status().elapsedMs, 1234) << "a finished task's time stands still";
}

} // namespace
} // namespace ffserver
