// Crash safety: a process packing and rebuilding a table is killed with SIGKILL at random
// moments; each time the table must be sound and hold the same live rows.
#include "EngineFixture.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"

#include <csignal>
#include <cstdio>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ffserver::test {

namespace fs = std::filesystem;

TEST(CrashSafety, KilledTasksLeaveTheTableAsBeforeOrAfter) {
    TempDir dir;
    DemoOptions options;
    options.tables = 1;
    options.rows = 60000;
    writeDemoAlias(dir.path(), options);
    const fs::path file = dir.path() / "Orders.ffdb";
    const auto rows = countRows(file);
    ASSERT_GT(rows, 0);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 700);
    constexpr int kKills = 24;
    int interrupted = 0; // kills that left a journal or a half-made pack behind
    for (int kill = 0; kill < kKills; ++kill) {
        const std::string directory = dir.path().string();
        char* argv[] = {const_cast<char*>(CRASH_HELPER), const_cast<char*>(directory.c_str()),
                        const_cast<char*>("Orders"), nullptr};
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, CRASH_HELPER, nullptr, nullptr, argv, environ), 0);
        // The kill's random moment is what this test is about, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself, status " << status;

        if (fs::exists(file.string() + "-journal") || fs::exists(file.string() + ".pack-tmp"))
            ++interrupted;
        // Opening the file rolls back an interrupted rebuild from its journal.
        ASSERT_EQ(integrity(file), "ok") << "after kill " << kill;
        ASSERT_EQ(countRows(file), rows) << "after kill " << kill;
    }
    std::printf("%d of %d kills interrupted a write in progress\n", interrupted, kKills);
    // The engine still reads the table, a stray pack file left by a kill notwithstanding.
    ServerConfig config;
    config.aliases = {{"Crash", dir.path()}};
    Engine engine(config, builtInEngineOptions());
    const ClientId client = engine.connectClient("check");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine.openDatabase(client, "Crash", database), kOk);
    std::vector<std::string> names;
    ASSERT_EQ(engine.listTables("Crash", "", false, names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Orders"});
    TaskId task = -1;
    ASSERT_EQ(engine.startPack(client, database, "Orders", task), kOk);
    RebuildStatus status;
    ResultCode rc;
    do
        rc = engine.taskStatus(task, 50, status);
    while (rc == kOk && !status.finished);
    EXPECT_EQ(rc, kOk);
    EXPECT_FALSE(fs::exists(file.string() + ".pack-tmp"));
    EXPECT_EQ(integrity(file), "ok");
}

} // namespace ffserver::test
