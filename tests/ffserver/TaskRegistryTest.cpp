// The bounded task executor: limits per client and in all, a fixed pool of threads, refusal
// when no thread can be made, and every registered task finishing.
#include "ffserver/engine/TaskRegistry.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ffserver {
namespace {

// Work that blocks until the gate opens, then succeeds.
struct Gate {
    std::promise<void> opener;
    std::shared_future<void> opened = opener.get_future().share();
    TaskRegistry::Work work() {
        return [f = opened](Task&) {
            f.wait();
            return kOk;
        };
    }
};

TEST(TaskRegistry, FloodIsRefusedPastTheLimitsAndOtherClientsStillStart) {
    TaskLimits limits;
    limits.workers = 2;
    limits.pendingPerClient = 5;
    limits.queuedInAll = 8;
    TaskRegistry registry(60000, limits);
    Gate gate;
    std::vector<std::shared_ptr<Task>> accepted;
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<Task> task;
        const auto rc = registry.start(1, TaskKind::Pack, gate.work(), task);
        if (rc == kOk) {
            accepted.push_back(task);
        } else {
            EXPECT_EQ(rc, kTooManyTasks);
            EXPECT_EQ(task, nullptr);
            ++refused;
        }
    }
    EXPECT_EQ(accepted.size(), 5u);
    EXPECT_EQ(refused, 1995);
    // The flooding client's share is used up, not the server's: another client starts.
    for (ClientId other = 2; other <= 4; ++other) {
        std::shared_ptr<Task> task;
        ASSERT_EQ(registry.start(other, TaskKind::RebuildIndex, gate.work(), task), kOk);
        accepted.push_back(task);
    }
    // Then the queue of all clients fills up: the rest are refused, whoever asks.
    int refusedInAll = 0;
    for (ClientId other = 5; other <= 20; ++other) {
        std::shared_ptr<Task> task;
        if (registry.start(other, TaskKind::RebuildIndex, gate.work(), task) == kOk)
            accepted.push_back(task);
        else
            ++refusedInAll;
    }
    EXPECT_GT(refusedInAll, 0);
    EXPECT_LE(accepted.size(), limits.workers + limits.queuedInAll);
    EXPECT_EQ(registry.workerCount(), limits.workers);
    gate.opener.set_value();
    for (const auto& task : accepted) {
        task->waitUntilFinished();
        EXPECT_EQ(task->status().resultCode, kOk);
    }
    // Finished tasks no longer count against their client.
    std::shared_ptr<Task> again;
    EXPECT_EQ(registry.start(
                  1, TaskKind::Pack, [](Task&) { return kOk; }, again),
              kOk);
}

TEST(TaskRegistry, ThrowingWorkFailsItsTaskAndTheWorkerGoesOn) {
    TaskLimits limits;
    limits.workers = 1;
    TaskRegistry registry(60000, limits);
    std::shared_ptr<Task> bad, good;
    ASSERT_EQ(registry.start(
                  1, TaskKind::Pack,
                  [](Task&) -> ResultCode { throw std::runtime_error("no memory"); }, bad),
              kOk);
    ASSERT_EQ(registry.start(
                  1, TaskKind::Pack, [](Task&) { return kOk; }, good),
              kOk);
    good->waitUntilFinished();
    bad->waitUntilFinished();
    EXPECT_EQ(bad->status().resultCode, kInternalError);
    EXPECT_EQ(good->status().resultCode, kOk);
}

TEST(TaskRegistry, QueuedTasksFinishWithAnErrorAtShutdown) {
    TaskLimits limits;
    limits.workers = 1;
    auto registry = std::make_unique<TaskRegistry>(60000, limits);
    std::atomic<bool> running{false};
    std::shared_ptr<Task> first, second;
    ASSERT_EQ(registry->start(
                  1, TaskKind::Pack,
                  [&](Task& self) {
                      running = true;
                      running.notify_all();
                      // Work that checks for its stop now and then, as real work does.
                      while (!self.stopRequested())
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      return kServerShuttingDown;
                  },
                  first),
              kOk);
    std::atomic<bool> secondRan{false};
    ASSERT_EQ(registry->start(
                  2, TaskKind::Pack,
                  [&](Task&) {
                      secondRan = true;
                      return kOk;
                  },
                  second),
              kOk);
    running.wait(false);
    registry->shutdown();
    EXPECT_EQ(first->status().finished, 1);
    EXPECT_EQ(second->status().finished, 1);
    EXPECT_EQ(second->status().resultCode, kServerShuttingDown);
    EXPECT_FALSE(secondRan);
    std::shared_ptr<Task> late;
    EXPECT_EQ(registry->start(
                  3, TaskKind::Pack, [](Task&) { return kOk; }, late),
              kServerShuttingDown);
}

TEST(TaskRegistry, KeepsOnlyTheNewestFinishedTasks) {
    TaskLimits limits;
    limits.keptFinished = 3;
    TaskRegistry registry(600000, limits);
    std::vector<TaskId> ids;
    for (int i = 0; i < 6; ++i) {
        std::shared_ptr<Task> task;
        ASSERT_EQ(registry.start(
                      1, TaskKind::Pack, [](Task&) { return kOk; }, task),
                  kOk);
        task->waitUntilFinished();
        ids.push_back(task->id());
    }
    // The last one may not be counted yet: its worker files it a moment after it finished.
    // Every worker has filed its task once shutdown returns; the finished stay findable.
    registry.shutdown();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(registry.find(ids[static_cast<std::size_t>(i)]), nullptr) << i;
    for (int i = 3; i < 6; ++i)
        EXPECT_NE(registry.find(ids[static_cast<std::size_t>(i)]), nullptr) << i;
}

TEST(TaskRegistry, KeepsTheLastToFinishWhenWorkersFileThemOutOfOrder) {
    TaskLimits limits;
    limits.workers = 2;
    limits.keptFinished = 1;
    TaskRegistry registry(600000, limits);
    std::promise<void> laterFiled;
    std::shared_future<void> laterFiledSeen = laterFiled.get_future().share();
    std::shared_ptr<Task> earlier;
    std::shared_ptr<Task> later;
    std::atomic<const Task*> earlierTask{nullptr};
    // The earlier task's worker is held between finishing and filing until the later task
    // has finished and been handed to the registry.
    registry.setFinishedObserver([&](const Task& task) {
        if (&task == earlierTask.load()) {
            laterFiledSeen.wait();
            // Nothing outside the registry tells when a worker has filed its task; the pause
            // lets the later one's filing come first. Should it not, the tasks are filed in
            // order and the test passes without the case it is after, never fails for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            laterFiled.set_value();
        }
    });
    ASSERT_EQ(registry.start(
                  1, TaskKind::Pack,
                  [&](Task& task) {
                      earlierTask = &task;
                      return kOk;
                  },
                  earlier),
              kOk);
    earlier->waitUntilFinished();
    ASSERT_EQ(registry.start(
                  1, TaskKind::Pack, [](Task&) { return kOk; }, later),
              kOk);
    later->waitUntilFinished();
    const auto laterId = later->id();
    const auto earlierId = earlier->id();
    registry.shutdown(); // both workers have filed their tasks once it returns
    EXPECT_NE(registry.find(laterId), nullptr);
    EXPECT_EQ(registry.find(earlierId), nullptr);
}

// Runs `body` in a child process that may make no more threads, as an unprivileged user at
// its process limit; the child's exit code is the body's answer (and 99 for a crash).
int inChildWithoutThreads(const std::function<int()>& prepare, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare() != 0)
            ::_exit(90);
        // Root is not held to the process limit: become nobody first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(91);
        const rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(92);
        // Is the limit real here? Then a thread cannot be made.
        try {
            std::thread probe([] {});
            probe.join();
            ::_exit(93);
        } catch (const std::system_error&) {
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(TaskRegistry, NoThreadForATaskIsACodeNotAnAbort) {
    // With no worker at all the start is refused with its own code.
    {
        std::unique_ptr<TaskRegistry> registry;
        const int answer = inChildWithoutThreads(
            [&] {
                registry = std::make_unique<TaskRegistry>(60000);
                return 0;
            },
            [&] {
                std::shared_ptr<Task> task;
                const auto rc = registry->start(
                    1, TaskKind::Pack, [](Task&) { return kOk; }, task);
                return rc == kNoThreadForTask && !task ? 0 : 1;
            });
        if (answer == 93)
            GTEST_SKIP() << "this machine does not enforce the process limit";
        EXPECT_EQ(answer, 0);
    }
    // With a worker made earlier, tasks wait for it instead, and all of them run.
    {
        std::unique_ptr<TaskRegistry> registry;
        const int answer = inChildWithoutThreads(
            [&] {
                registry = std::make_unique<TaskRegistry>(60000);
                std::shared_ptr<Task> warm;
                registry->start(
                    1, TaskKind::Pack, [](Task&) { return kOk; }, warm);
                warm->waitUntilFinished();
                return 0;
            },
            [&] {
                std::vector<std::shared_ptr<Task>> tasks(5);
                for (auto& task : tasks)
                    if (registry->start(
                            2, TaskKind::Pack, [](Task&) { return kOk; }, task) != kOk)
                        return 1;
                for (auto& task : tasks) {
                    task->waitUntilFinished();
                    if (task->status().resultCode != kOk)
                        return 2;
                }
                return registry->workerCount() == 1 ? 0 : 3;
            });
        EXPECT_EQ(answer, 0);
    }
}

} // namespace
} // namespace ffserver
