// Rebuild and pack tasks on real table files: results, progress, failures, concurrency.
#include "EngineFixture.h"
#include "ffserver/engine/Task.h"
#include "ffserver/engine/TaskRegistry.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "ffserver/sqlite/SqliteStorage.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace ffserver::test {

namespace fs = std::filesystem;

using EngineTask = EngineFixture;

namespace {

Dictionary dictionaryOf(Engine& engine, ClientId client, DatabaseHandle database,
                        const std::string& table) {
    CursorHandle cursor = 0;
    Dictionary dictionary;
    EXPECT_EQ(
        engine.openTable(client, database, table, OpenMode::ReadOnly, 1000, cursor, dictionary),
        kOk);
    engine.closeTable(client, cursor);
    return dictionary;
}

void expectNeverFalls(const std::vector<std::int32_t>& percents) {
    ASSERT_FALSE(percents.empty());
    for (std::size_t i = 1; i < percents.size(); ++i)
        ASSERT_LE(percents[i - 1], percents[i]) << "at poll " << i;
    for (std::size_t i = 0; i + 1 < percents.size(); ++i)
        ASSERT_LT(percents[i], 100) << "100 before the end, at poll " << i;
}

// Overwrites a stretch in the middle of the record pages with garbage.
void damage(const fs::path& file) {
    const auto size = fs::file_size(file);
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(size / 8));
    const std::string garbage(static_cast<std::size_t>(size / 8), '\xA5');
    stream.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

} // namespace

// What every storage does with a full cycle is in the storage conformance suite; a directory
// alias also counts every row exactly, and its pack keeps the file's permissions and leaves no
// temporary behind.
TEST_F(EngineTask, FullCycleCountsEveryRowAndPacksKeepPermissionsAndLeaveNoTemporary) {
    std::vector<std::string> tables;
    ASSERT_EQ(engine_->listTables("Demo", "", false, tables), kOk);
    ASSERT_EQ(tables.size(), 6u);
    for (const auto& table : tables) {
        const auto file = tableFile(table);
        const auto rows = countRows(file);
        ASSERT_GT(rows, 0);
        const auto before = dictionaryOf(*engine_, client_, database_, table);
        for (std::int32_t index = 0; index < static_cast<std::int32_t>(before.indexes.size());
             ++index) {
            TaskId task = -1;
            ASSERT_EQ(engine_->startRebuildIndex(client_, database_, table, index, task), kOk);
            RebuildStatus last;
            ASSERT_EQ(runToEnd(task, nullptr, &last), kOk) << table << " index " << index;
            EXPECT_EQ(last.rowsTotal, rows);
        }
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        TaskId task = -1;
        ASSERT_EQ(engine_->startPack(client_, database_, table, task), kOk);
        ASSERT_EQ(runToEnd(task), kOk) << table;
        EXPECT_FALSE(fs::exists(file.string() + ".pack-tmp"));
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u) << "the packed file lost its permissions";
    }
}

TEST_F(EngineTask, RebuildRestoresAnIndexThatDisagreesWithItsTable) {
    // An index whose entries were lost (as after a crash outside SQLite's protection):
    // REINDEX of that index makes integrity_check clean again.
    const auto file = tableFile("Customers");
    execSql(file, "PRAGMA writable_schema = ON;"
                  "UPDATE sqlite_schema SET sql = 'CREATE INDEX \"Customers_Name\" ON "
                  "\"data\"(\"Name\") WHERE 0' WHERE name = 'Customers_Name';");
    execSql(file, "PRAGMA writable_schema = ON; REINDEX \"Customers_Name\";"
                  "UPDATE sqlite_schema SET sql = 'CREATE INDEX \"Customers_Name\" ON "
                  "\"data\"(\"Name\")' WHERE name = 'Customers_Name';");
    ASSERT_NE(integrity(file), "ok");
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Customers", 1, task), kOk);
    ASSERT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(integrity(file), "ok");
}

TEST_F(EngineTask, UnknownTaskIdsAnswer8712) {
    for (const TaskId id : {0, -1, 12345, std::numeric_limits<TaskId>::max()}) {
        RebuildStatus status;
        status.percentDone = 42;
        EXPECT_EQ(engine_->taskStatus(id, 0, status), 8712) << id;
        EXPECT_EQ(status.percentDone, 0);
    }
}

TEST_F(EngineTask, IdsArePositiveAndNeverReused) {
    TaskId previous = 0;
    for (int i = 0; i < 5; ++i) {
        TaskId task = -1;
        ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Suppliers", 1, task), kOk);
        EXPECT_GT(task, previous);
        previous = task;
        ASSERT_EQ(runToEnd(task), kOk);
    }
}

// The index listed at a number is the one rebuilt after the numbers moved (one index dropped,
// another created since the listing): the conformance suite checks the answers, this proves
// on the file which index was rebuilt.
TEST_F(EngineTask, RebuildGoesToTheListedIndexAfterIndexesWereDroppedOrCreated) {
    const auto listed = dictionaryOf(*engine_, client_, database_, "Orders");
    ASSERT_EQ(listed.indexes.size(), 5u);
    const std::string gone = listed.indexes[1].name;
    const std::string target = listed.indexes[4].name;
    const auto file = tableFile("Orders");
    execSql(file, "DROP INDEX \"" + gone + "\"");
    execSql(file, "CREATE INDEX \"Orders_New\" ON \"data\" (\"Amount\")");
    // The target's entries stop matching its definition: only its rebuild makes the file
    // sound again, so the check below tells which index was rebuilt.
    execSql(file, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX \"" +
                      target + "\" ON \"data\" (\"Status\")' WHERE name = '" + target + "'");
    ASSERT_NE(integrity(file), "ok");

    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 4, target, task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(integrity(file), "ok") << "the listed index was rebuilt";
}

TEST_F(EngineTask, TaskThatCannotGetItsTableFailsWithItsCode) {
    restartEngine(1500);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    const ClientId other = engine_->connectClient("other");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine_->openDatabase(other, "Demo", database), kOk);
    ASSERT_EQ(engine_->openTable(other, database, "Orders", OpenMode::SharedReadWrite, 0, cursor,
                                 dictionary),
              kOk);
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, task), kOk);
    // While it waits, a long poll comes back with no change once its time is up.
    RebuildStatus status;
    ASSERT_EQ(engine_->taskStatus(task, 20, status), kOk);
    EXPECT_EQ(status.finished, 0);
    EXPECT_EQ(status.percentDone, 0);
    EXPECT_EQ(status.phase, static_cast<std::int32_t>(TaskPhase::Queued));

    EXPECT_EQ(runToEnd(task, nullptr, &status), kTableLocked);
    EXPECT_EQ(status.finished, 1);
    EXPECT_EQ(status.resultCode, kTableLocked);
    EXPECT_LT(status.percentDone, 100);
    EXPECT_EQ(status.phase, static_cast<std::int32_t>(TaskPhase::Failed));
    // And it keeps answering so: a failure is never turned into success later.
    EXPECT_EQ(engine_->taskStatus(task, 0, status), kTableLocked);
}

TEST_F(EngineTask, DamagedTableFailsTheTaskAndStaysAsItWas) {
    const auto file = tableFile("Orders");
    damage(file);
    const auto bytesBefore = fs::file_size(file);
    for (const auto start : {0, 1, -1}) {
        TaskId task = -1;
        const auto rc = start < 0
                            ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", start, task);
        ASSERT_EQ(rc, kOk);
        RebuildStatus status;
        EXPECT_EQ(runToEnd(task, nullptr, &status), kCorruptTable) << "task " << start;
        EXPECT_EQ(status.finished, 1);
        EXPECT_EQ(status.resultCode, kCorruptTable);
    }
    EXPECT_EQ(fs::file_size(file), bytesBefore);
    EXPECT_FALSE(fs::exists(file.string() + ".pack-tmp"));
}

TEST_F(EngineTask, FinishedTasksAreForgottenAfterTheirTime) {
    restartEngine(300, 1000, true);
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Suppliers", 1, task), kOk);
    ASSERT_EQ(runToEnd(task), kOk);
    RebuildStatus status;
    EXPECT_EQ(engine_->taskStatus(task, 0, status), kOk);
    EXPECT_EQ(status.finished, 1);
    clock_.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(engine_->taskStatus(task, 0, status), kOk) << "forgotten before its time";
    clock_.advance(std::chrono::milliseconds(1));
    // Its worker files the task a moment after it finished; from then on it is forgotten.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine_->taskStatus(task, 0, status) == kOk &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(engine_->taskStatus(task, 0, status), kObjectNotFound);
}

TEST_F(EngineTask, TasksOnDifferentTablesDoNotWaitForEachOther) {
    // Invoices is held by a client, so its task waits; the Orders task runs meanwhile.
    restartEngine(60000);
    const ClientId other = engine_->connectClient("other");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine_->openDatabase(other, "Demo", database), kOk);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(
        engine_->openTable(other, database, "Invoices", OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    TaskId waiting = -1, running = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", waiting), kOk);
    ASSERT_EQ(engine_->startPack(client_, database_, "Orders", running), kOk);
    ASSERT_EQ(runToEnd(running), kOk);
    RebuildStatus status;
    ASSERT_EQ(engine_->taskStatus(waiting, 0, status), kOk);
    EXPECT_EQ(status.finished, 0);
    engine_->closeTable(other, cursor);
    EXPECT_EQ(runToEnd(waiting), kOk);
    EXPECT_EQ(integrity(tableFile("Invoices")), "ok");
}

TEST_F(EngineTask, TwoTablesAtOnceAndTwoTasksOnOneTable) {
    restartEngine(60000); // the second task on a table waits for the first, however slow
    const auto orders = countRows(tableFile("Orders"));
    const auto invoices = countRows(tableFile("Invoices"));
    TaskId a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Orders", a), kOk);
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Invoices", 1, b), kOk);
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 3, c), kOk);
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", d), kOk);
    std::vector<std::thread> pollers;
    ResultCode results[4] = {-1, -1, -1, -1};
    const TaskId ids[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back([&, i] { results[i] = runToEnd(ids[i]); });
    for (auto& poller : pollers)
        poller.join();
    for (const auto rc : results)
        EXPECT_EQ(rc, kOk);
    EXPECT_EQ(countRows(tableFile("Orders")), orders);
    EXPECT_EQ(countRows(tableFile("Invoices")), invoices);
    EXPECT_EQ(integrity(tableFile("Orders")), "ok");
    EXPECT_EQ(integrity(tableFile("Invoices")), "ok");
}

// Large enough that the tasks run for a while and report many steps.
using EngineProgress = BigDemoFixture;

TEST_F(EngineProgress, PercentageRisesAndNeverFalls) {
    for (const int index : {1, 0, -1}) {
        TaskId task = -1;
        ASSERT_EQ(index < 0 ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                  kOk);
        std::vector<std::int32_t> percents;
        RebuildStatus last;
        ASSERT_EQ(runToEnd(task, &percents, &last, 0), kOk);
        expectNeverFalls(percents);
        EXPECT_EQ(percents.back(), 100);
        // The bar moves through the task, not just from 0 to 100.
        const auto between = std::count_if(percents.begin(), percents.end(),
                                           [](std::int32_t p) { return p > 0 && p < 100; });
        EXPECT_GE(between, 3) << "task " << index;
        EXPECT_EQ(last.rowsDone, last.rowsTotal);
    }
}

TEST_F(EngineProgress, EngineGoingAwayMidTaskLeavesTablesWhole) {
    const auto file = tableFile("Orders");
    const auto rows = countRows(file);
    for (const int index : {1, -1}) {
        TaskId task = -1;
        ASSERT_EQ(index < 0 ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                  kOk);
        RebuildStatus status;
        engine_->taskStatus(task, 50, status);
        engine_.reset();
        EXPECT_EQ(countRows(file), rows);
        EXPECT_EQ(integrity(file), "ok");
        EXPECT_FALSE(fs::exists(file.string() + ".pack-tmp"));
        restartEngine();
    }
}

} // namespace ffserver::test

namespace ffserver::test {

// The TCP server calls the engine from one thread per connection: many clients at once must
// each get sound answers, and the tables must come out whole.
TEST_F(EngineTask, ManyClientsOnManyThreads) {
    const std::vector<std::string> tables = {"Orders", "Invoices", "Customers", "Products"};
    std::vector<std::int64_t> rows;
    for (const auto& table : tables)
        rows.push_back(countRows(tableFile(table)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const ClientId client = engine_->connectClient("thread " + std::to_string(t));
            DatabaseHandle database = 0;
            if (engine_->openDatabase(client, "Demo", database) != kOk)
                ++failures;
            for (int round = 0; round < 4; ++round) {
                const auto& table = tables[static_cast<std::size_t>(t + round) % tables.size()];
                std::vector<std::string> names;
                if (engine_->listTables("Demo", "", false, names) != kOk || names.size() != 6)
                    ++failures;
                CursorHandle cursor = 0;
                Dictionary dictionary;
                const auto opened = engine_->openTable(client, database, table, OpenMode::ReadOnly,
                                                       5000, cursor, dictionary);
                if (opened == kOk)
                    engine_->closeTable(client, cursor);
                else if (opened != kTableLocked)
                    ++failures;
                TaskId task = -1;
                const auto started =
                    round % 2 ? engine_->startPack(client, database, table, task)
                              : engine_->startRebuildIndex(client, database, table, 1, task);
                if (started != kOk) {
                    ++failures;
                    continue;
                }
                RebuildStatus status;
                ResultCode rc;
                do
                    rc = engine_->taskStatus(task, 50, status);
                while (rc == kOk && !status.finished);
                // Waiting its turn may take longer than the task wait: that is the one
                // failure allowed, and it must say so.
                if (rc != kOk && rc != kTableLocked)
                    ++failures;
            }
            engine_->releaseClient(client);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(countRows(tableFile(tables[i])), rows[i]) << tables[i];
        EXPECT_EQ(integrity(tableFile(tables[i])), "ok") << tables[i];
    }
}

} // namespace ffserver::test

namespace ffserver::test {

// Regression: packing a table switched to WAL mode from outside must not leave its old -wal
// file beside the new table, where SQLite would replay it into the wrong file.
TEST_F(EngineTask, PackOfWalModeTableKeepsRecentRows) {
    const auto file = tableFile("Customers");
    execSql(file, "PRAGMA journal_mode = WAL");
    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &outside), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outside,
                           "INSERT INTO \"data\" (\"Name\") SELECT \"Name\" FROM \"data\" LIMIT 50",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto rows = countRows(file);
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Customers", task), kOk);
    // While the outside connection is open the table cannot leave WAL mode: refused cleanly.
    const auto whileOpen = runToEnd(task);
    EXPECT_TRUE(whileOpen == kOk || whileOpen == kTableLocked) << whileOpen;
    sqlite3_close(outside);
    ASSERT_EQ(engine_->startPack(client_, database_, "Customers", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(countRows(file), rows);
    EXPECT_EQ(integrity(file), "ok");
}

} // namespace ffserver::test

namespace ffserver::test {

// Regression: the leftover sweep of a dictionary read took a new pack's temporary between
// its create and its lock, and the pack failed with a false "Disk or file error.". Packs,
// rebuilds, dictionary reads and sweeps on one small table, 2,000 in all, interleaved: the
// only failure allowed is "in use".
TEST_F(EngineTask, PacksRebuildsReadsAndSweepsOnOneTableFailOnlyAsInUse) {
    const auto file = tableFile("Orders");
    execSql(file, "DELETE FROM \"data\" WHERE rowid > 40; VACUUM;");
    const auto rows = countRows(file);
    // 200 packs, 200 rebuilds, 1,600 dictionary reads each followed by a sweep.
    const int rounds[] = {200, 200, 1600};
    std::atomic<int> inUse{0};
    std::atomic<int> succeeded{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what, ResultCode rc) {
        std::lock_guard lock(mutex);
        failures.push_back(what + " " + std::to_string(rc));
    };
    auto runTask = [&](ClientId client, DatabaseHandle database, bool pack) {
        TaskId task = -1;
        const auto started = pack ? engine_->startPack(client, database, "Orders", task)
                                  : engine_->startRebuildIndex(client, database, "Orders", 1, task);
        if (started != kOk)
            return fail(pack ? "start pack" : "start rebuild", started);
        RebuildStatus status;
        ResultCode rc;
        do
            rc = engine_->taskStatus(task, 50, status);
        while (rc == kOk && !status.finished);
        if (rc == kTableLocked)
            ++inUse;
        else if (rc != kOk)
            fail(pack ? "pack" : "rebuild", rc);
        else
            ++succeeded;
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 3; ++kind)
        threads.emplace_back([&, kind] {
            const ClientId client = engine_->connectClient("soak " + std::to_string(kind));
            DatabaseHandle database = 0;
            ASSERT_EQ(engine_->openDatabase(client, "Demo", database), kOk);
            for (int round = 0; round < rounds[kind]; ++round) {
                if (kind < 2) {
                    runTask(client, database, kind == 0);
                    continue;
                }
                CursorHandle cursor = 0;
                Dictionary dictionary;
                const auto opened = engine_->openTable(client, database, "Orders",
                                                       OpenMode::ReadOnly, 0, cursor, dictionary);
                if (opened == kOk) {
                    engine_->closeTable(client, cursor);
                    ++succeeded;
                } else if (opened == kTableLocked) {
                    ++inUse;
                } else {
                    fail("dictionary read", opened);
                }
                SqliteStorage::removeLeftovers(demoDir_);
            }
            engine_->releaseClient(client);
        });
    // Besides the reads' own sweeps, two sweepers that never pause: the more sweeps, the more
    // often one lands between a pack's create and its lock.
    std::atomic<bool> working{true};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 2; ++i)
        sweepers.emplace_back([&] {
            const TableRef table{demoDir_, "Orders"};
            while (working)
                SqliteStorage::removeLeftovers(table);
        });
    for (auto& thread : threads)
        thread.join();
    working = false;
    for (auto& sweeper : sweepers)
        sweeper.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures[0];
    std::printf("soak: 2000 interleavings, %d done, %d in use, %zu other failures\n",
                succeeded.load(), inUse.load(), failures.size());
    EXPECT_EQ(countRows(file), rows);
    EXPECT_EQ(integrity(file), "ok");
}

} // namespace ffserver::test

namespace ffserver::test {

// Regression: each task waiting for its table held a worker thread, so one user's queue of
// tasks on a locked table kept another table's task from running until their waits ran out.
// Now a waiting task holds no worker: the other table's task finishes while the queue waits.
TEST_F(EngineTask, QueueOnALockedTableDoesNotDelayAnotherTable) {
    restartEngine(600000); // the queue waits far longer than the test may run
    const ClientId holder = engine_->connectClient("holder");
    DatabaseHandle held = 0;
    ASSERT_EQ(engine_->openDatabase(holder, "Demo", held), kOk);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(
        engine_->openTable(holder, held, "Invoices", OpenMode::Exclusive, 0, cursor, dictionary),
        kOk);
    // More tasks than there can ever be workers, from several clients.
    const std::size_t queuedTasks = TaskLimits::defaultWorkers() + 4;
    std::vector<TaskId> queue;
    std::vector<ClientId> queuers;
    for (std::size_t i = 0; queue.size() < queuedTasks; ++i) {
        const ClientId client = engine_->connectClient("queuer");
        DatabaseHandle database = 0;
        ASSERT_EQ(engine_->openDatabase(client, "Demo", database), kOk);
        for (int k = 0; k < 3 && queue.size() < queuedTasks; ++k) {
            TaskId task = -1;
            ASSERT_EQ(engine_->startRebuildIndex(client, database, "Invoices", k % 2, task), kOk);
            queue.push_back(task);
        }
    }
    TaskId other = -1;
    const auto otherStart = std::chrono::steady_clock::now();
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, other), kOk);
    EXPECT_EQ(runToEnd(other), kOk);
    std::printf("another table's rebuild beside %zu waiting tasks: %lld ms\n", queue.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - otherStart)
                                           .count()));
    for (const TaskId task : queue) {
        RebuildStatus status;
        ASSERT_EQ(engine_->taskStatus(task, 0, status), kOk);
        EXPECT_EQ(status.finished, 0) << "task " << task << " did not wait for its table";
    }
    // Once the table is free, the queue runs, one task after another.
    ASSERT_EQ(engine_->closeTable(holder, cursor), kOk);
    for (const TaskId task : queue)
        EXPECT_EQ(runToEnd(task), kOk) << "task " << task;
    EXPECT_EQ(integrity(tableFile("Invoices")), "ok");
}

// A task waiting for its table still ends when its wait runs out, and a shutdown ends every
// waiting task at once.
TEST_F(EngineTask, WaitingTasksEndWhenTheirWaitRunsOutOrTheEngineStops) {
    restartEngine(300, 600000, true); // the waits run on the manual clock
    const ClientId holder = engine_->connectClient("holder");
    DatabaseHandle held = 0;
    ASSERT_EQ(engine_->openDatabase(holder, "Demo", held), kOk);
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(
        engine_->openTable(holder, held, "Invoices", OpenMode::Exclusive, 0, cursor, dictionary),
        kOk);
    TaskId timedOut = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", timedOut), kOk);
    ASSERT_TRUE(clock_.waitForWaiters(1)) << "the task should wait aside for its table";
    clock_.advance(std::chrono::milliseconds(300));
    EXPECT_EQ(runToEnd(timedOut), kTableLocked);

    restartEngine(600000, 600000, true);
    const ClientId holderAgain = engine_->connectClient("holder");
    ASSERT_EQ(engine_->openDatabase(holderAgain, "Demo", held), kOk);
    ASSERT_EQ(engine_->openTable(holderAgain, held, "Invoices", OpenMode::Exclusive, 0, cursor,
                                 dictionary),
              kOk);
    TaskId stopped = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Invoices", stopped), kOk);
    ASSERT_TRUE(clock_.waitForWaiters(1));
    engine_->shutdown();
    EXPECT_EQ(runToEnd(stopped), kServerShuttingDown);
    // Nothing new starts, and a wait for a table is refused.
    TaskId refused = -1;
    EXPECT_EQ(engine_->startPack(client_, database_, "Orders", refused).code(),
              kServerShuttingDown);
    EXPECT_EQ(
        engine_->openTable(client_, database_, "Orders", OpenMode::ReadOnly, 0, cursor, dictionary)
            .code(),
        kServerShuttingDown);
}

} // namespace ffserver::test
