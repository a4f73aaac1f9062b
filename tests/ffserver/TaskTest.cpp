// A task's waits: a status query that waits answers a change no sooner than the hold after
// the task's previous answer, its first change at once, and the end of the task at once.
#include "ffserver/engine/Task.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ffserver {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(TaskWait, AChangeIsHeldAfterThePreviousAnswerTheFirstAndTheEndAreNot) {
    const milliseconds held(150);
    const AnswerHold hold{held, std::chrono::seconds(60)}; // one watcher: 150 ms
    Task task(1, TaskKind::RebuildIndex);
    task.setRowsTotal(100);

    // The first answer about a task is never held: a short task still shows its first step.
    task.report(10, 0.10);
    auto status = task.waitForChange(0, milliseconds(60000), hold);
    const auto firstAnswer = Clock::now();
    EXPECT_EQ(status.percentDone, 10);

    // The next change, already there, waits out the hold after that answer.
    task.report(20, 0.20);
    status = task.waitForChange(10, milliseconds(60000), hold);
    EXPECT_GE(Clock::now() - firstAnswer, held);
    EXPECT_EQ(status.percentDone, 20);
    EXPECT_EQ(status.finished, 0);

    // The end is never held.
    task.finish(kOk);
    const auto start = Clock::now();
    status = task.waitForChange(20, milliseconds(60000),
                                {std::chrono::seconds(60), std::chrono::seconds(60)});
    EXPECT_LT(Clock::now() - start, milliseconds(30000)) << "the end waited out the hold";
    EXPECT_EQ(status.finished, 1);
    EXPECT_EQ(status.percentDone, 100);
}

TEST(TaskWait, TheEndCutsAHoldShortForAWaiterAlreadyWaiting) {
    Task task(1, TaskKind::Pack);
    task.setRowsTotal(100);
    (void)task.waitForChange(0, milliseconds(0)); // an answer, so that the next one is held
    std::thread worker([&] {
        std::this_thread::sleep_for(milliseconds(20));
        task.report(50, 0.5); // a step during the hold does not end it
        task.finish(kOk);
    });
    const auto start = Clock::now();
    const auto status =
        task.waitForChange(0, milliseconds(60000), {milliseconds(30000), milliseconds(30000)});
    const auto waited = Clock::now() - start;
    worker.join();
    EXPECT_LT(waited, milliseconds(30000)) << "the end waited out the hold";
    EXPECT_EQ(status.finished, 1);
    EXPECT_EQ(status.percentDone, 100);
}

} // namespace
} // namespace ffserver
