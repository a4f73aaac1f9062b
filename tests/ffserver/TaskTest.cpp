// A task's waits: a status query that waits answers a change no sooner than it was told to,
// and the end of the task at once.
#include "ffserver/Task.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ffserver {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(TaskWait, AChangeIsAnsweredNoSoonerThanTheHoldAndTheEndAtOnce) {
    struct Case {
        const char* what;
        bool finish; // else the percentage moves
        milliseconds atLeast;
    };
    const Case cases[] = {
        {"a step, no hold", false, milliseconds(0)},
        {"a step, held", false, milliseconds(120)},
        {"the end, held", true, milliseconds(2000)},
    };
    for (const auto& c : cases) {
        Task task(1, TaskKind::RebuildIndex);
        task.setRowsTotal(100);
        // Moves before the wait starts: the change is already there to be seen.
        if (c.finish)
            task.finish(kOk);
        else
            task.report(10, 0.10);
        const auto start = Clock::now();
        const auto status = task.waitForChange(0, milliseconds(4000), c.atLeast);
        const auto waited = Clock::now() - start;
        EXPECT_EQ(status.percentDone, c.finish ? 100 : 10) << c.what;
        EXPECT_EQ(status.finished, c.finish ? 1 : 0) << c.what;
        if (!c.finish)
            EXPECT_GE(waited, c.atLeast) << c.what;
        else
            EXPECT_LT(waited, c.atLeast) << c.what; // the end is never held back
    }
}

TEST(TaskWait, TheEndCutsAHoldShortForAWaiterAlreadyWaiting) {
    Task task(1, TaskKind::Pack);
    task.setRowsTotal(100);
    std::thread worker([&] {
        std::this_thread::sleep_for(milliseconds(20));
        task.report(50, 0.5); // a step during the hold does not end it
        task.finish(kOk);
    });
    const auto start = Clock::now();
    const auto status = task.waitForChange(0, milliseconds(60000), milliseconds(30000));
    const auto waited = Clock::now() - start;
    worker.join();
    EXPECT_LT(waited, milliseconds(30000)) << "the end waited out the hold";
    EXPECT_EQ(status.finished, 1);
    EXPECT_EQ(status.percentDone, 100);
}

} // namespace
} // namespace ffserver
