// Online packs with pg_repack, against the test cluster: rows written meanwhile all kept, the
// refusals before it starts, waits for other sessions' locks bounded, and nothing left behind
// by a cancel, our server's death or the database server's.
#include "ffserver/postgres/PostgresRepack.h"

#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresProvider.h"
#include "ffserver/postgres/PostgresStorage.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pg_test {
namespace {

using namespace ffserver;
using Clock = std::chrono::steady_clock;

// What a task sees of the pack: every fraction and phase, and a stop asked for by the test.
class RecordedProgress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double fraction) override {
        std::lock_guard lock(mutex_);
        fractions.push_back(fraction);
    }
    void setPhase(TaskPhase phase) override {
        std::lock_guard lock(mutex_);
        phases.push_back(phase);
    }
    bool stopRequested() const override { return stop ? stop() : false; }

    std::function<bool()> stop;
    std::vector<double> fractions;
    std::vector<TaskPhase> phases;

private:
    std::mutex mutex_;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until `done` holds, polling the database, for at most a minute.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A database with pg_repack and amcheck, and table "Big" (`rows` rows with a key, an index on
// a second column, a third of them deleted), packed through a PostgresStorage of its own.
class PostgresRepack : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        db_->exec("CREATE EXTENSION pg_repack");
        db_->exec("CREATE EXTENSION amcheck");
    }

    void makeBig(int rows, const std::string& name = "Big") {
        const std::string table = "\"" + name + "\"";
        // Autovacuum kept away: it gives up a lock only after deadlock_timeout (1 s), longer
        // than the short task waits here, so a run of it at the wrong moment fails a pack.
        db_->exec("CREATE TABLE " + table +
                  " (id bigint PRIMARY KEY, grp int NOT NULL, filler text NOT NULL) "
                  "WITH (autovacuum_enabled = off, toast.autovacuum_enabled = off)");
        db_->exec("INSERT INTO " + table +
                  " SELECT g, g % 97, repeat('x', 80) "
                  "FROM generate_series(1, " +
                  std::to_string(rows) + ") g");
        db_->exec("CREATE INDEX ON " + table + " (grp)");
        db_->exec("DELETE FROM " + table + " WHERE id % 3 = 0");
        db_->exec("VACUUM ANALYZE " + table);
    }

    std::unique_ptr<PostgresStorage> storage(std::int32_t taskWaitMs = 500,
                                             const std::string& role = "postgres") {
        PostgresStorage::Settings settings;
        settings.aliasName = "Sales";
        settings.conninfo = db_->address(role);
        settings.lockTimeoutMs = taskWaitMs;
        if (freeSpace_ >= 0)
            settings.disk.freeSpace = [free = freeSpace_](const std::string&) { return free; };
        return std::make_unique<PostgresStorage>(settings, [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        });
    }

    Status pack(PostgresStorage& storage, RecordedProgress& progress, PackOutcome& outcome,
                const std::string& table = "Big") {
        PackOptions options;
        options.online = true;
        return storage.pack(table, options, progress, outcome);
    }

    std::int64_t number(const std::string& sql) const { return std::stoll(db_->scalar(sql)); }
    std::string fileNode() const { return db_->scalar("SELECT pg_relation_filenode('\"Big\"')"); }

    // Nothing of pg_repack's is left: no trigger, no log table, copy or key type, no session.
    // pg_stat_activity lists the sessions of the whole cluster, where other tests pack tables
    // of their own at the same time: here, as everywhere below, only this database's count.
    void expectNothingLeft() const {
        EXPECT_EQ(number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), 0);
        EXPECT_EQ(
            number("SELECT count(*) FROM pg_class c JOIN pg_namespace n "
                   "ON n.oid = c.relnamespace WHERE n.nspname = 'repack' AND c.relkind = 'r'"),
            0);
        EXPECT_EQ(number("SELECT count(*) FROM pg_type t JOIN pg_namespace n "
                         "ON n.oid = t.typnamespace WHERE n.nspname = 'repack' "
                         "AND t.typname LIKE 'pk\\_%'"),
                  0);
        EXPECT_TRUE(waitFor([&] {
            return number("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND application_name = 'pg_repack'") == 0;
        })) << "pg_repack's sessions ended";
    }

    // Every index valid and sound (amcheck, with the heap checked against it).
    void expectIndexesSound() const {
        EXPECT_EQ(number("SELECT count(*) FROM pg_index WHERE NOT indisvalid"), 0);
        EXPECT_EQ(number("SELECT count(*) FROM (SELECT bt_index_check(indexrelid, true) "
                         "FROM pg_index WHERE indrelid = '\"Big\"'::regclass) x"),
                  2);
    }

    bool logMentions(const std::string& text) {
        std::lock_guard lock(logMutex_);
        for (const auto& line : log_)
            if (has(line, text))
                return true;
        return false;
    }

    std::unique_ptr<TestDatabase> db_;
    std::int64_t freeSpace_ = -1;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(PostgresRepack, PacksOnlineUnderConcurrentWritesAndKeepsEveryRow) {
    makeBig(200000);
    const std::string oid = db_->scalar("SELECT '\"Big\"'::regclass::oid");
    const std::string nodeBefore = fileNode();
    const std::int64_t sizeBefore = number("SELECT pg_relation_size('\"Big\"')");
    // The writer keeps its own count of the rows: inserts, deletes and updates all the time.
    std::atomic<bool> writing{true};
    std::atomic<std::int64_t> expected{number("SELECT count(*) FROM \"Big\"")};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        PostgresConnection db(db_->address());
        std::int64_t next = 10000000;
        while (writing) {
            ASSERT_TRUE(
                db.query("INSERT INTO \"Big\" VALUES ($1, 1, 'new')", {std::to_string(++next)}));
            ++expected;
            const auto gone = db.query("DELETE FROM \"Big\" WHERE id = $1 RETURNING id",
                                       {std::to_string(next * 7 % 200000 + 1)});
            ASSERT_TRUE(gone);
            expected -= gone->size();
            ASSERT_TRUE(db.query("UPDATE \"Big\" SET grp = grp + 1 WHERE id = $1",
                                 {std::to_string(next % 200000 + 1)}));
            ++writes;
        }
    });
    auto store = storage();
    RecordedProgress progress;
    PackOutcome outcome;
    const Status rc = pack(*store, progress, outcome);
    writing = false;
    writer.join();
    ASSERT_EQ(rc, kOk) << rc;
    EXPECT_GT(writes.load(), 10) << "the writer went on while the table was packed";
    EXPECT_TRUE(outcome.online);
    EXPECT_GE(outcome.lockHeldMs, 0);
    EXPECT_LT(outcome.lockHeldMs, 5000);
    EXPECT_EQ(number("SELECT count(*) FROM \"Big\""), expected.load());
    EXPECT_EQ(db_->scalar("SELECT '\"Big\"'::regclass::oid"), oid) << "the table keeps its oid";
    EXPECT_NE(fileNode(), nodeBefore) << "the table was rewritten";
    EXPECT_LT(number("SELECT pg_relation_size('\"Big\"')"), sizeBefore);
    expectIndexesSound();
    expectNothingLeft();
    // The percentage: never falling, the swap after the work, 1 at the very end only.
    ASSERT_FALSE(progress.fractions.empty());
    for (std::size_t i = 1; i < progress.fractions.size(); ++i)
        EXPECT_GE(progress.fractions[i], progress.fractions[i - 1]);
    EXPECT_EQ(progress.fractions.back(), 1.0);
    EXPECT_LT(progress.fractions[progress.fractions.size() - 2], 1.0);
    std::set<int> percents;
    for (const double f : progress.fractions)
        percents.insert(static_cast<int>(f * 100));
    // Looked at every 100 ms over a pack of a few seconds: several steps within the work.
    EXPECT_GT(percents.size(), 5u) << "the percentage advanced step by step";
    EXPECT_EQ(progress.phases.front(), TaskPhase::Working);
    EXPECT_EQ(progress.phases.back(), TaskPhase::Replacing);
}

TEST_F(PostgresRepack, RefusesBeforeStartingSayingWhatIsMissing) {
    makeBig(3000);
    db_->exec("CREATE TABLE nokey (a int, b text)");
    db_->exec("CREATE TABLE nullunique (a int UNIQUE)");
    db_->exec("CREATE MATERIALIZED VIEW groups AS SELECT grp, count(*) FROM \"Big\" GROUP BY grp");
    db_->exec("CREATE UNLOGGED TABLE scratch (id int PRIMARY KEY)");
    execAdmin("DROP ROLE IF EXISTS repack_owner");
    execAdmin("CREATE ROLE repack_owner LOGIN");
    db_->exec("ALTER TABLE \"Big\" OWNER TO repack_owner");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* table;
        const char* role;
        ResultCode code;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"no extension",
         [&] { db_->exec("DROP EXTENSION pg_repack"); },
         "Big",
         "postgres",
         kTaskFailed,
         {"pg_repack extension is not installed", "CREATE EXTENSION pg_repack"}},
        {"no key",
         [&] { db_->exec("CREATE EXTENSION IF NOT EXISTS pg_repack"); },
         "nokey",
         "postgres",
         kCannotPackOnline,
         {"no primary key", "pack it offline instead", "ADD PRIMARY KEY"}},
        {"unique over a nullable column",
         [] {},
         "nullunique",
         "postgres",
         kCannotPackOnline,
         {"no primary key and no unique index over not-null columns"}},
        {"materialized view",
         [] {},
         "groups",
         "postgres",
         kCannotPackOnline,
         {"\"groups\" is a materialized view", "pack it offline instead", "REFRESH"}},
        {"unlogged",
         [] {},
         "scratch",
         "postgres",
         kCannotPackOnline,
         {"table \"scratch\" is UNLOGGED", "pack it offline instead"}},
        {"not a superuser",
         [] {},
         "Big",
         "repack_owner",
         kNotPermitted,
         {"role \"repack_owner\" is not a superuser", "pack offline"}},
        {"too little free space",
         [&] { freeSpace_ = 1000; },
         "Big",
         "postgres",
         kTaskFailed,
         {"(1000 bytes) is free there", "needs", "free some space"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string node = fileNode();
        auto store = storage(500, c.role);
        RecordedProgress progress;
        PackOutcome outcome;
        const Status rc = pack(*store, progress, outcome, c.table);
        EXPECT_EQ(rc, c.code) << rc;
        for (const auto& part : c.says)
            EXPECT_TRUE(has(rc.reason(), part)) << rc.reason();
        EXPECT_EQ(fileNode(), node);
    }
    // The free-space refusal gives both figures: what is free and what the copy needs.
    auto store = storage();
    RecordedProgress progress;
    PackOutcome outcome;
    const Status rc = pack(*store, progress, outcome);
    const std::int64_t need = number("SELECT pg_indexes_size('\"Big\"')");
    EXPECT_TRUE(has(rc.reason(), "MB (")) << rc.reason();
    EXPECT_GT(need, 0);
    expectNothingLeft();
    execAdmin("DROP OWNED BY repack_owner CASCADE");
}

// A partitioned table is not listed (its partitions are): asked for by name, it says what it
// is and that its partitions are what to pack.
TEST_F(PostgresRepack, PartitionedTableSaysWhatItIsAndToPackItsPartitions) {
    db_->exec("CREATE TABLE parted (id int, at date) PARTITION BY RANGE (at)");
    db_->exec("CREATE TABLE parted_2026 PARTITION OF parted "
              "FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')");
    db_->exec("CREATE TABLE parted_2025 PARTITION OF parted "
              "FOR VALUES FROM ('2025-01-01') TO ('2026-01-01')");
    db_->exec("CREATE TABLE empty_parent (id int) PARTITION BY LIST (id)");
    auto store = storage();
    bool writable = false;
    for (const Status& rc :
         {store->probeTable("parted", writable), store->checkMayChange("parted")}) {
        EXPECT_EQ(rc, kNoSuchTable) << rc;
        EXPECT_TRUE(has(rc.reason(), "\"parted\" is a partitioned table, whose rows are in its "
                                     "partitions: rebuild or pack each partition instead "
                                     "(parted_2025, parted_2026)"))
            << rc.reason();
    }
    EXPECT_TRUE(has(store->checkMayChange("empty_parent").reason(), "(it has none yet)"));
    const Status none = store->probeTable("nothing", writable);
    EXPECT_EQ(none, kNoSuchTable);
    EXPECT_EQ(none.reason(), "");
    std::vector<std::string> names;
    ASSERT_EQ(store->listTables(names), kOk);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"parted_2025", "parted_2026"}));
}

// Two tables packed at once: neither waits for the other's long copy transaction, which
// pg_repack leaves out of the transactions it waits for when both runs bear its name.
TEST_F(PostgresRepack, TwoTablesPackedAtOnceDoNotWaitForEachOther) {
    makeBig(300000, "Big");
    makeBig(300000, "Other");
    auto first = storage(300);
    auto second = storage(300);
    RecordedProgress p1, p2;
    PackOutcome o1, o2;
    Status r2;
    std::thread other([&] { r2 = pack(*second, p2, o2, "Other"); });
    const Status r1 = pack(*first, p1, o1, "Big");
    other.join();
    EXPECT_EQ(r1, kOk) << r1;
    EXPECT_EQ(r2, kOk) << r2;
    expectNothingLeft();
}

// Another session's lock: at the start (pg_repack cannot add its trigger) and at the swap (it
// cannot take the table back). Each wait ends after the task wait with the holder named, and
// the table stays as it was; the next pack succeeds once the lock is gone.
TEST_F(PostgresRepack, LockHeldByAnotherSessionEndsTheWaitNamingTheHolder) {
    makeBig(100000);
    // At the start in two ways: a lock that lets our own checks read the table but keeps
    // pg_repack from adding its trigger, and one that keeps out even our checks.
    for (const char* const startLock : {"ROW EXCLUSIVE", "ACCESS EXCLUSIVE", ""}) {
        const bool atSwap = *startLock == '\0';
        SCOPED_TRACE(atSwap ? std::string("at the swap")
                            : "at the start, " + std::string(startLock));
        const std::int64_t rows = number("SELECT count(*) FROM \"Big\"");
        const std::string node = fileNode();
        PostgresConnection holder(db_->address());
        ASSERT_TRUE(holder.query("SET application_name = 'holder'"));
        const std::string holderPid = std::to_string(holder.backendPid());
        std::thread locker;
        if (!atSwap) {
            ASSERT_TRUE(holder.query("BEGIN"));
            ASSERT_TRUE(holder.query("LOCK TABLE \"Big\" IN " + std::string(startLock) + " MODE"));
        } else {
            // Once pg_repack copies, a share lock is granted beside its own; the swap then waits.
            locker = std::thread([&] {
                waitFor([&] {
                    return number("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND query LIKE "
                                  "'INSERT INTO repack.table\\_%' AND state = 'active'") > 0;
                });
                holder.query("BEGIN");
                holder.query("LOCK TABLE \"Big\" IN ACCESS SHARE MODE");
            });
        }
        auto store = storage(800);
        RecordedProgress progress;
        PackOutcome outcome;
        const auto started = Clock::now();
        const Status rc = pack(*store, progress, outcome);
        const auto took = Clock::now() - started;
        if (locker.joinable())
            locker.join();
        EXPECT_EQ(rc, kTableLocked) << rc;
        EXPECT_TRUE(has(rc.reason(), "backend pid " + holderPid)) << rc.reason();
        EXPECT_TRUE(has(rc.reason(), "application \"holder\"")) << rc.reason();
        EXPECT_TRUE(has(rc.reason(), "query started")) << rc.reason();
        EXPECT_LT(took, std::chrono::seconds(30)) << "the wait was bounded";
        EXPECT_TRUE(holder.query("SELECT 1")) << "the holder's session was never ended";
        ASSERT_TRUE(holder.query("ROLLBACK"));
        EXPECT_EQ(fileNode(), node);
        EXPECT_EQ(number("SELECT count(*) FROM \"Big\""), rows);
        // Whatever could not be dropped while the lock was held goes with the next task.
        RecordedProgress again;
        ASSERT_EQ(pack(*store, again, outcome), kOk);
        expectIndexesSound();
        expectNothingLeft();
    }
}

// A cancel at each step leaves the table as it was, with nothing of pg_repack's behind.
TEST_F(PostgresRepack, CancelAtEachStepLeavesTheTableAsItWas) {
    makeBig(300000);
    // Each step is reached when its query counts something: the trigger committed (set up),
    // or a statement of pg_repack's running. The swap is reached when Replacing is reported.
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND application_name = 'pg_repack' "
                                "AND state = 'active' AND query LIKE ";
    struct Step {
        const char* name;
        std::string reached; // "" for the swap
    };
    const std::vector<Step> steps = {
        {"set up", "SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"},
        {"copying", running + "'INSERT INTO repack.table\\_%'"},
        {"building an index", running + "'CREATE%INDEX index\\_%'"},
        {"swapping", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::int64_t rows = number("SELECT count(*) FROM \"Big\"");
        const std::string node = fileNode();
        auto store = storage();
        RecordedProgress progress;
        std::atomic<bool> cancel{false};
        progress.stop = [&] { return cancel.load(); };
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            if (step.reached.empty())
                return;
            PostgresConnection db(db_->address());
            while (!done && !cancel) {
                const auto count = db.query(step.reached);
                if (count && count->size() == 1 && count->text(0, 0) != "0")
                    cancel = true;
            }
        });
        if (step.reached.empty())
            progress.stop = [&] {
                // Phases are only written by the pack's own thread, which asks this.
                return !progress.phases.empty() && progress.phases.back() == TaskPhase::Replacing;
            };
        PackOutcome outcome;
        const Status rc = pack(*store, progress, outcome);
        done = true;
        watcher.join();
        EXPECT_NE(rc, kOk) << "cancelled";
        EXPECT_EQ(number("SELECT count(*) FROM \"Big\""), rows);
        if (!step.reached.empty()) {
            EXPECT_EQ(fileNode(), node);
        }
        expectIndexesSound();
        expectNothingLeft();
    }
}

// A stopped database server ends the pack with the connection lost; what it left is dropped
// in the background once the database server is back.
TEST_F(PostgresRepack, ServerStoppedDuringTheCopyIsCleanedUpOnceItIsBack) {
    // A cluster of its own: this test stops it.
    const std::string state =
        ::testing::TempDir() + "repack-cluster-" + std::to_string(::getpid()) + ".state";
    const auto cluster = [&](const std::string& action) {
        return std::system(
            (std::string(CORVANE_PG_CLUSTER_SCRIPT) + " " + action + " " + state + " >/dev/null")
                .c_str());
    };
    ASSERT_EQ(cluster("start"), 0);
    std::string dir;
    std::getline(std::ifstream(state), dir);
    const std::string address = "host=" + dir + " port=5432 dbname=postgres user=postgres";
    {
        PostgresConnection db(address);
        for (const char* sql :
             {"CREATE EXTENSION pg_repack",
              "CREATE TABLE \"Big\" (id bigint PRIMARY KEY, filler text NOT NULL)",
              "INSERT INTO \"Big\" SELECT g, repeat('x', 200) FROM generate_series(1, 600000) g",
              "DELETE FROM \"Big\" WHERE id % 3 = 0"})
            ASSERT_TRUE(db.query(sql)) << db.error().message;
    }
    PostgresStorage::Settings settings;
    settings.aliasName = "Sales";
    settings.conninfo = address;
    settings.lockTimeoutMs = 500;
    PostgresStorage store(settings, nullptr);
    RecordedProgress progress;
    std::thread stopper([&] {
        PostgresConnection db(address);
        waitFor([&] {
            const auto rows = db.query("SELECT count(*) FROM pg_stat_activity "
                                       "WHERE query LIKE 'INSERT INTO repack.table\\_%'");
            return rows && rows->text(0, 0) != "0";
        });
        cluster("ctl " + state + " stop");
    });
    PackOptions options;
    options.online = true;
    PackOutcome outcome;
    const Status rc = store.pack("Big", options, progress, outcome);
    stopper.join();
    EXPECT_EQ(rc, kConnectionLost) << rc;
    EXPECT_TRUE(has(rc.reason(), "dropped in the background")) << rc.reason();
    ASSERT_EQ(cluster("ctl " + state + " restart"), 0);
    // Once the database answers again, our server drops what was left without a new task.
    PostgresConnection db(address);
    ASSERT_TRUE(waitFor([&] {
        const auto left = db.query(
            "SELECT (SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger') + "
            "(SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = 'repack' AND c.relkind = 'r')");
        return left && left->text(0, 0) == "0";
    })) << "the leftovers were dropped in the background";
    const auto rows = db.query("SELECT count(*) FROM \"Big\"");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->text(0, 0), "400000");
    cluster("stop");
}

// Our server killed mid-copy (`ffserver pack` on an online alias, SIGKILL): its pg_repack dies
// with it, its sessions end, and the next start of `ffserver serve` drops the trigger and log
// table it left.
TEST_F(PostgresRepack, OurServerKilledDuringTheCopyIsCleanedUpAtTheNextStart) {
    makeBig(400000);
    const std::int64_t rows = number("SELECT count(*) FROM \"Big\"");
    const std::string node = fileNode();
    // A share lock taken once the copy runs: the swap waits for it, so however late the kill
    // comes, the pack is still short of the swap.
    PostgresConnection holder(db_->address());
    testing_support::TempDir dir;
    ServerConfig config;
    AliasEntry sales{"Sales", db_->address()};
    sales.settings["pack"] = "online";
    config.aliases = {sales};
    // Our server gives up (and drops what pg_repack set up) when it has waited this long for
    // the lock: not before the test has killed it.
    config.taskWaitMs = 10 * 60 * 1000;
    const auto file = dir.path() / "ffserver.conf";
    saveServerConfig(config, file, builtInStorageProviders());
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const std::string conf = file.string();
        ::execl(FFSERVER_PROGRAM, FFSERVER_PROGRAM, "pack", "Sales", "Big", "--config",
                conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(waitFor([&] {
        return number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND query LIKE 'INSERT INTO repack.table\\_%' AND state = 'active'") > 0;
    }));
    ASSERT_TRUE(holder.query("BEGIN"));
    ASSERT_TRUE(holder.query("LOCK TABLE \"Big\" IN ACCESS SHARE MODE"));
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), 1)
        << "the pack was interrupted after its set-up";
    ASSERT_TRUE(holder.query("ROLLBACK"));
    {
        testing_support::ServerProcess serve(file, dir.path() / "serve.log");
        EXPECT_TRUE(serve.waitForLog("dropped what an interrupted online pack left"))
            << serve.log();
    }
    EXPECT_EQ(fileNode(), node);
    EXPECT_EQ(number("SELECT count(*) FROM \"Big\""), rows);
    expectIndexesSound();
    expectNothingLeft();
}

// The administrator's own pg_repack run on the table, held at its start by a lock another
// session holds: our pack waits for it the task wait, fails naming it, and never ends it; it
// completes once the lock is gone.
TEST_F(PostgresRepack, AnotherClientsPgRepackIsLeftAloneAndCompletes) {
    makeBig(50000);
    const std::string node = fileNode();
    PostgresConnection holder(db_->address());
    ASSERT_TRUE(holder.query("BEGIN"));
    ASSERT_TRUE(holder.query("LOCK TABLE \"Big\" IN ACCESS SHARE MODE"));
    const std::string program = findRepackProgram();
    ASSERT_FALSE(program.empty());
    const pid_t admin = ::fork();
    ASSERT_GE(admin, 0);
    if (admin == 0) {
        const std::string host = "--host=" + socketDirectory();
        const std::string dbname = "--dbname=" + db_->name();
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(program.c_str(), program.c_str(), host.c_str(), "--port=5432", dbname.c_str(),
                "--username=postgres", "--no-password", "--no-kill-backend", "--wait-timeout=600",
                "--table=public.\"Big\"", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string lockHeld =
        "SELECT coalesce(min(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND granted "
        "AND classid = 16185446 AND database = (SELECT oid FROM pg_database "
        "WHERE datname = current_database())";
    ASSERT_TRUE(waitFor([&] { return number(lockHeld) != 0; })) << "the other run started";
    const std::string adminPid = db_->scalar(lockHeld);

    auto store = storage(800);
    RecordedProgress progress;
    PackOutcome outcome;
    const Status rc = pack(*store, progress, outcome);
    EXPECT_EQ(rc, kTableLocked) << rc;
    EXPECT_TRUE(has(rc.reason(), "another client's pg_repack run")) << rc.reason();
    EXPECT_TRUE(has(rc.reason(), "backend pid " + adminPid)) << rc.reason();
    EXPECT_TRUE(has(rc.reason(), "left alone")) << rc.reason();
    EXPECT_TRUE(logMentions("left alone"));
    // It still runs, its session still there, and nothing of ours touched the table.
    EXPECT_EQ(::waitpid(admin, nullptr, WNOHANG), 0) << "the other pg_repack still runs";
    EXPECT_EQ(db_->scalar(lockHeld), adminPid);
    EXPECT_EQ(fileNode(), node);
    // Once the lock is gone it packs the table and ends well.
    ASSERT_TRUE(holder.query("ROLLBACK"));
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(admin, &status, WNOHANG) == admin; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(fileNode(), node);
    expectIndexesSound();
    expectNothingLeft();
}

// A transaction open before the pack would hold pg_repack's swap after its whole copy: it is
// named within the task wait, before anything is copied.
TEST_F(PostgresRepack, TransactionOpenBeforeThePackIsNamedBeforeTheCopy) {
    makeBig(20000);
    const std::string node = fileNode();
    PostgresConnection older(db_->address());
    ASSERT_TRUE(older.query("SET application_name = 'report'"));
    ASSERT_TRUE(older.query("BEGIN"));
    ASSERT_TRUE(older.query("SELECT 1"));
    auto store = storage(800);
    RecordedProgress progress;
    PackOutcome outcome;
    const auto started = Clock::now();
    const Status rc = pack(*store, progress, outcome);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(rc, kTableLocked) << rc;
    for (const std::string& part : std::vector<std::string>{
             "transaction open before the pack",
             "backend pid " + std::to_string(older.backendPid()), "user \"postgres\"",
             "application \"report\"", "idle in transaction", "query started"})
        EXPECT_TRUE(has(rc.reason(), part)) << part << ": " << rc.reason();
    EXPECT_TRUE(progress.phases.empty()) << "pg_repack never started";
    EXPECT_EQ(number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), 0);
    EXPECT_EQ(fileNode(), node);
    ASSERT_TRUE(older.query("ROLLBACK"));
    RecordedProgress again;
    EXPECT_EQ(pack(*store, again, outcome), kOk);
}

// A swap blocked past the task wait leaves pg_repack's copy, log and trigger on the table; the
// check's note says so, and they go in the background once the holder commits.
TEST_F(PostgresRepack, BlockedSwapLeftoversGoOnceTheHolderCommits) {
    makeBig(100000);
    const std::int64_t rows = number("SELECT count(*) FROM \"Big\"");
    PostgresConnection holder(db_->address());
    std::thread locker([&] {
        waitFor([&] {
            return number("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND query LIKE "
                          "'INSERT INTO repack.table\\_%' AND state = 'active'") > 0;
        });
        holder.query("BEGIN");
        holder.query("LOCK TABLE \"Big\" IN ACCESS SHARE MODE");
    });
    auto store = storage(500);
    RecordedProgress progress;
    PackOutcome outcome;
    const Status rc = pack(*store, progress, outcome);
    locker.join();
    EXPECT_EQ(rc, kTableLocked) << rc;
    EXPECT_TRUE(has(rc.reason(), "dropped in the background")) << rc.reason();
    // Both sessions of our pg_repack were known as ours, and only they were ended.
    EXPECT_TRUE(logMentions("ending the sessions of our own pg_repack of table Big (backend pid "));
    {
        std::lock_guard lock(logMutex_);
        for (const auto& line : log_) {
            if (has(line, "ending the sessions of our own pg_repack")) {
                EXPECT_TRUE(has(line, ", ")) << line;
            }
        }
    }
    EXPECT_TRUE(holder.query("SELECT 1")) << "the holder's session was never ended";
    EXPECT_EQ(number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), 1)
        << "the holder keeps the clean-up out";
    TableSpace space;
    RecordedProgress measuring;
    ASSERT_EQ(store->measureSpace("Big", SpaceScope{}, measuring, space), kOk);
    EXPECT_TRUE(has(space.note, "left pg_repack's copy")) << space.note;
    EXPECT_TRUE(has(space.note, "held by")) << space.note;
    EXPECT_TRUE(has(space.note, "backend pid " + std::to_string(holder.backendPid())))
        << space.note;
    ASSERT_TRUE(holder.query("COMMIT"));
    // No task: the server's own retries drop them.
    EXPECT_TRUE(waitFor([&] {
        return number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'") == 0;
    }));
    expectNothingLeft();
    EXPECT_TRUE(waitFor([&] { return logMentions("dropped what the online pack of table Big"); }));
    EXPECT_EQ(number("SELECT count(*) FROM \"Big\""), rows);
    TableSpace after;
    ASSERT_EQ(store->measureSpace("Big", SpaceScope{}, measuring, after), kOk);
    EXPECT_FALSE(has(after.note, "left pg_repack's copy")) << after.note;
}

// pg_repack reaches exactly the alias's database: a quoted name holding a space and
// key=value text beside a database named with its first word, and one named by a service
// file. Success is reported only when our own session sees the table rewritten.
TEST_F(PostgresRepack, ReachesExactlyTheAliasDatabase) {
    const std::string decoy = "rp" + std::to_string(::getpid());
    const std::string target = decoy + " application_name=x";
    execAdmin("DROP DATABASE IF EXISTS \"" + target + "\" WITH (FORCE)");
    execAdmin("DROP DATABASE IF EXISTS \"" + decoy + "\" WITH (FORCE)");
    execAdmin("CREATE DATABASE \"" + target + "\"");
    execAdmin("CREATE DATABASE \"" + decoy + "\"");
    const std::string socket = socketDirectory();
    const std::string targetAddress =
        "host=" + socket + " port=5432 user=postgres dbname='" + target + "'";
    const auto prepare = [&](const std::string& address) {
        PostgresConnection db(address);
        for (const char* sql :
             {"CREATE EXTENSION pg_repack", "CREATE TABLE victim (id int PRIMARY KEY, filler text)",
              "INSERT INTO victim SELECT g, repeat('v', 50) "
              "FROM generate_series(1, 3000) g"})
            ASSERT_TRUE(db.query(sql)) << db.error().message;
    };
    const auto node = [&](const std::string& address) {
        PostgresConnection db(address);
        const auto rows = db.query("SELECT pg_relation_filenode('victim')");
        return rows ? rows->text(0, 0) : std::string("?");
    };
    prepare(targetAddress);
    prepare(pg_test::address(decoy));
    testing_support::TempDir dir;
    const auto serviceFile = dir.path() / "pg_service.conf";
    std::ofstream(serviceFile) << "[corvane_target]\nhost=" << socket
                               << "\nport=5432\nuser=postgres\ndbname=" << target << "\n";
    ::setenv("PGSERVICEFILE", serviceFile.c_str(), 1);
    const auto packVictim = [&](const std::string& address, const std::string& program) {
        PostgresStorage::Settings settings;
        settings.aliasName = "Target";
        settings.conninfo = address;
        settings.lockTimeoutMs = 2000;
        settings.repackProgram = program;
        PostgresStorage store(settings, nullptr);
        RecordedProgress progress;
        PackOutcome outcome;
        PackOptions options;
        options.online = true;
        return store.pack("victim", options, progress, outcome);
    };
    for (const std::string& address : {targetAddress, std::string("service=corvane_target")}) {
        SCOPED_TRACE(address);
        const std::string before = node(targetAddress);
        const std::string decoyBefore = node(pg_test::address(decoy));
        const Status rc = packVictim(address, {});
        EXPECT_EQ(rc, kOk) << rc;
        EXPECT_NE(node(targetAddress), before) << "the alias's table was packed";
        EXPECT_EQ(node(pg_test::address(decoy)), decoyBefore) << "no other database's";
    }
    // A pg_repack that says it swapped the table but did not: the unchanged file tells.
    const auto fake = dir.path() / "fake_pg_repack";
    std::ofstream(fake) << "#!/bin/sh\necho 'LOG: (query) SELECT repack.repack_swap($1)'\n"
                           "echo 'LOG: (query) COMMIT'\nexit 0\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const std::string before = node(targetAddress);
    const Status faked = packVictim(targetAddress, fake.string());
    EXPECT_EQ(faked, kTaskFailed) << faked;
    EXPECT_TRUE(has(faked.reason(), "was not rewritten")) << faked.reason();
    EXPECT_EQ(node(targetAddress), before);
    ::unsetenv("PGSERVICEFILE");
    execAdmin("DROP DATABASE \"" + target + "\" WITH (FORCE)");
    execAdmin("DROP DATABASE \"" + decoy + "\" WITH (FORCE)");
}

// An address pg_repack cannot be given is refused for online packs when the alias is set up,
// and by the task, saying why.
TEST_F(PostgresRepack, AddressPgRepackCannotTakeIsRefused) {
    EXPECT_EQ(repackAddressProblem(db_->address()), "");
    EXPECT_EQ(repackAddressProblem("service=x keepalives=1"), "");
    for (const std::string& address : std::vector<std::string>{
             db_->address() + " sslpassword=secret", db_->address() + " replication=database"}) {
        SCOPED_TRACE(address);
        const std::string keyword =
            address.substr(address.rfind(' ') + 1, address.rfind('=') - address.rfind(' ') - 1);
        EXPECT_TRUE(has(repackAddressProblem(address), keyword));
        AliasEntry alias{"Sales", address};
        const std::string why = PostgresProvider().readSetting("pack", "online", alias);
        EXPECT_TRUE(has(why, keyword)) << why;
        EXPECT_TRUE(has(why, "pack this alias offline")) << why;
        alias.settings["pack"] = "online";
        // (An address holding a password in any spelling is refused anyway.)
        EXPECT_FALSE(PostgresProvider().checkEntry(alias).empty());
        EXPECT_EQ(PostgresProvider().readSetting("pack", "offline", alias), "");
    }
    makeBig(1000);
    const std::string node = fileNode();
    PostgresStorage::Settings settings;
    settings.aliasName = "Sales";
    settings.conninfo = db_->address() + " sslpassword=secret";
    PostgresStorage refused(settings, nullptr);
    RecordedProgress progress;
    PackOutcome outcome;
    PackOptions options;
    options.online = true;
    const Status rc = refused.pack("Big", options, progress, outcome);
    EXPECT_EQ(rc, kCannotPackOnline) << rc;
    EXPECT_TRUE(has(rc.reason(), "sslpassword")) << rc.reason();
    EXPECT_FALSE(has(rc.reason(), "secret")) << rc.reason();
    EXPECT_EQ(fileNode(), node);
    // Settings that only keep idle sockets alive are left out of pg_repack's address.
    settings.conninfo = db_->address() + " keepalives=1";
    PostgresStorage fine(settings, nullptr);
    EXPECT_EQ(fine.pack("Big", options, progress, outcome), kOk);
}

} // namespace
} // namespace pg_test
