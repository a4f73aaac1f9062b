// Which index a PostgreSQL task rebuilds, whatever happens to the catalogue between the
// listing and the task; statements bounded by lock_timeout; invalid indexes; index 0's
// statistics.
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresLeftovers.h"
#include "ffserver/postgres/PostgresProvider.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/postgres/PostgresFixture.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <functional>
#include <map>

namespace pg_test {
namespace {

using namespace ffserver;

bool logMentions(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Every index of the table by name, with its relfilenode: a rebuild gives it a new one.
std::map<std::string, std::string> filenodes(const TestDatabase& db) {
    PostgresConnection c(db.address());
    std::map<std::string, std::string> found;
    const auto rows = c.query("SELECT c.relname, c.relfilenode FROM pg_index i JOIN pg_class c "
                              "ON c.oid = i.indexrelid WHERE i.indrelid = '\"Orders\"'::regclass");
    for (int r = 0; rows && r < rows->size(); ++r)
        found[rows->text(r, 0)] = rows->text(r, 1);
    return found;
}

// The names of the rebuilt indexes: those whose relfilenode changed.
std::vector<std::string> rebuiltSince(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
    std::vector<std::string> rebuilt;
    for (const auto& [name, node] : after)
        if (before.count(name) && before.at(name) != node)
            rebuilt.push_back(name);
    return rebuilt;
}

std::vector<std::string> indexNames(Engine& engine, ClientId client, DatabaseHandle database) {
    CursorHandle cursor = 0;
    Dictionary dictionary;
    EXPECT_EQ(
        engine.openTable(client, database, "Orders", OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    engine.closeTable(client, cursor);
    std::vector<std::string> names;
    for (const auto& index : dictionary.indexes)
        names.push_back(index.name);
    return names;
}

// The index listed at a number is the one rebuilt, or the task fails naming it: after our own
// concurrent rebuild, another session's, an index dropped, an index created.
TEST_F(PostgresEngine, RebuildsTheIndexListedAtTheNumberWhateverTheCatalogueDidSince) {
    writeDemo(3000, 1);
    db_->exec("ALTER TABLE \"Orders\" ADD PRIMARY KEY (\"OrderNo\")");
    const struct {
        const char* what;
        std::function<void(const std::vector<std::string>&)> between;
        std::int32_t number; // the listed number asked for
        ResultCode expected;
    } cases[] = {
        {"our own concurrent rebuild of the primary key",
         [this](const std::vector<std::string>& listed) {
             TaskId task = -1;
             ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, listed[1], task),
                       kOk);
             ASSERT_EQ(runToEnd(task), kOk);
         },
         2, kOk},
        {"another session's REINDEX INDEX CONCURRENTLY of the primary key",
         [this](const std::vector<std::string>& listed) {
             db_->exec("REINDEX INDEX CONCURRENTLY \"" + listed[1] + "\"");
         },
         1, kOk},
        {"an index created that sorts first",
         [this](const std::vector<std::string>&) {
             db_->exec("CREATE INDEX \"Orders_AAA\" ON \"Orders\" (\"Amount\")");
         },
         3, kOk},
        {"the listed index dropped",
         [this](const std::vector<std::string>& listed) {
             db_->exec("DROP INDEX \"" + listed[2] + "\"");
         },
         2, kNoSuchIndex},
        {"an index before it dropped",
         [this](const std::vector<std::string>& listed) {
             db_->exec("DROP INDEX \"" + listed[2] + "\"");
         },
         4, kOk},
    };
    for (const bool concurrently : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (concurrently ? ", concurrently" : ""));
            db_->exec("DROP INDEX IF EXISTS \"Orders_AAA\"");
            db_->exec("CREATE INDEX IF NOT EXISTS \"Orders_CustomerNo\" ON \"Orders\" "
                      "(\"CustomerNo\")");
            startEngine(2000, concurrently);
            const auto listed = indexNames(*engine_, client_, database_);
            ASSERT_EQ(listed.size(), 6u);
            EXPECT_EQ(listed[1], "Orders_pkey") << "the primary key comes first";
            c.between(listed);
            const auto before = filenodes(*db_);
            const std::string& wanted = listed[static_cast<std::size_t>(c.number)];
            TaskId task = -1;
            ResultCode rc =
                engine_->startRebuildIndex(client_, database_, "Orders", c.number, wanted, task);
            if (rc == kOk)
                rc = runToEnd(task);
            EXPECT_EQ(rc, c.expected);
            const auto rebuilt = rebuiltSince(before, filenodes(*db_));
            if (c.expected == kOk) {
                EXPECT_EQ(rebuilt, std::vector<std::string>{wanted});
            } else {
                EXPECT_TRUE(rebuilt.empty()) << rebuilt.front();
                EXPECT_TRUE(logMentions(*log_, "\"" + wanted + "\"")) << "the log names it";
            }
            EXPECT_EQ(invalidIndexes(), 0);
        }
    }
}

// The order does not move under a rebuild, so a table run rebuilds every index once.
TEST_F(PostgresEngine, ATableRunByNumberAloneRebuildsEachIndexOnce) {
    writeDemo(3000, 1);
    startEngine(2000, true);
    const auto listed = indexNames(*engine_, client_, database_);
    const auto before = filenodes(*db_);
    for (std::int32_t index = 1; index < static_cast<std::int32_t>(listed.size()); ++index) {
        TaskId task = -1;
        ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", index, task), kOk);
        ASSERT_EQ(runToEnd(task), kOk);
    }
    EXPECT_EQ(rebuiltSince(before, filenodes(*db_)).size(), listed.size() - 1);
    EXPECT_EQ(indexNames(*engine_, client_, database_), listed);
}

// Another session holding the table: the listing and each task answer "Table is in use by
// another client." after one wait of task-wait-ms, not after several, and never hang.
TEST_F(PostgresEngine, ALockHeldByAnotherSessionIsWaitedForOnce) {
    writeDemo(2000, 1);
    db_->exec("CREATE INDEX \"Orders_lower\" ON \"Orders\" (lower(\"Reference\"))");
    constexpr std::int32_t kWaitMs = 1500;
    startEngine(kWaitMs);
    PostgresConnection other(db_->address());
    ASSERT_TRUE(other.query("BEGIN"));
    ASSERT_TRUE(other.query("LOCK TABLE \"Orders\" IN ACCESS EXCLUSIVE MODE"));
    using Clock = std::chrono::steady_clock;
    const auto elapsedMs = [](Clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    };

    auto started = Clock::now();
    CursorHandle cursor = 0;
    Dictionary dictionary;
    EXPECT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 0, cursor,
                                 dictionary),
              kTableLocked);
    // Two waits would take twice the task wait at least.
    EXPECT_LT(elapsedMs(started), 2 * kWaitMs) << "listing";

    for (const std::int32_t index : {-1, 0}) {
        SCOPED_TRACE(index);
        started = Clock::now();
        TaskId task = -1;
        // The rebuild's start reads the dictionary, which may be what waits.
        ResultCode rc = index < 0
                            ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task);
        if (rc == kOk)
            rc = runToEnd(task);
        EXPECT_EQ(rc, kTableLocked);
        EXPECT_LT(elapsedMs(started), 2 * kWaitMs);
    }
    EXPECT_EQ(std::string(resultText(kTableLocked)), "Table is in use by another client.");
    ASSERT_TRUE(other.query("ROLLBACK"));
}

// An invalid index, someone else's, is neither listed nor rebuilt nor dropped, but logged;
// the copy our own interrupted concurrent rebuild left is dropped.
TEST_F(PostgresEngine, InvalidIndexesAreNeverListedAndOnlyOursAreDropped) {
    writeDemo(400000, 1);
    db_->exec("INSERT INTO \"Orders\" SELECT * FROM \"Orders\" LIMIT 1");
    try {
        db_->exec("CREATE UNIQUE INDEX CONCURRENTLY \"Orders_broken\" ON \"Orders\" (\"OrderNo\")");
        FAIL() << "duplicate keys were accepted";
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(invalidIndexes(), 1);
    startEngine(2000, true);
    const auto listed = indexNames(*engine_, client_, database_);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Orders_broken"), 0);
    EXPECT_TRUE(logMentions(*log_, "\"Orders_broken\"")) << "reported";
    for (std::int32_t index = 0; index < static_cast<std::int32_t>(listed.size()); ++index) {
        TaskId task = -1;
        ASSERT_EQ(
            engine_->startRebuildIndex(client_, database_, "Orders", index, listed[index], task),
            kOk);
        ASSERT_EQ(runToEnd(task), kOk);
    }

    // Our concurrent rebuild, its backend ended mid-way by an administrator.
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 4, listed[4], task), kOk);
    for (RebuildStatus status; !status.finished && status.percentDone == 0;)
        engine_->taskStatus(task, 100, status);
    db_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
              "current_database() AND state = 'active' AND query LIKE 'REINDEX%' "
              "AND pid <> pg_backend_pid()");
    EXPECT_NE(runToEnd(task), kOk);
    EXPECT_EQ(invalidIndexes(), 1) << "ours dropped, the other one kept";
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_class WHERE relname = 'Orders_broken'"), "1");
    EXPECT_EQ(indexNames(*engine_, client_, database_), listed);
}

// A copy our rebuild left when this server could not drop it (it stopped, the database was
// gone) is dropped by a server started anew, when it first opens the alias; an invalid index
// of someone else's is left alone.
TEST_F(PostgresEngine, AServerStartedAnewDropsTheLeftoversItNoted) {
    writeDemo(2000, 1);
    db_->exec("INSERT INTO \"Orders\" SELECT * FROM \"Orders\" LIMIT 1");
    for (const char* name : {"Orders_Reference_ccnew", "Orders_broken"}) {
        try {
            db_->exec(std::string("CREATE UNIQUE INDEX CONCURRENTLY \"") + name +
                      "\" ON \"Orders\" (\"OrderNo\")");
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_EQ(invalidIndexes(), 2);
    testing_support::TempDir state;
    ServerConfig config;
    const AliasEntry alias{"Sales", db_->address()};
    config.aliases.push_back(alias);
    config.stateDirectory = state.path();
    PostgresLeftovers(postgresLeftoverFile(alias, config))
        .add(db_->scalar("SELECT '\"Orders\"'::regclass::oid"), {"Orders_Reference", {}});

    EngineOptions options;
    options.providers = builtInStorageProviders();
    Engine engine(config, options);
    const ClientId client = engine.connectClient("test");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine.openDatabase(client, "Sales", database), kOk);
    EXPECT_EQ(invalidIndexes(), 1);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_class WHERE relname = 'Orders_broken'"), "1");
    EXPECT_FALSE(std::filesystem::exists(postgresLeftoverFile(alias, config)))
        << "nothing left to note";
}

// Index 0 is VACUUM (ANALYZE): the planner's statistics are fresh afterwards.
TEST_F(PostgresEngine, IndexZeroLeavesFreshPlannerStatistics) {
    writeDemo(20000, 1);
    startEngine();
    const std::string before = db_->scalar("SELECT clock_timestamp()");
    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 0, task), kOk);
    std::vector<std::int32_t> seen;
    ASSERT_EQ(runToEnd(task, &seen), kOk);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(db_->scalar("SELECT last_analyze >= '" + before +
                          "'::timestamptz FROM pg_stat_user_tables WHERE relname = 'Orders'"),
              "t");
}

} // namespace
} // namespace pg_test
