// The connection pool of one PostgreSQL server: its bound, the server's own limits, the wait
// for room and the idle timeout, against the test cluster.
#include "ffserver/postgres/PostgresConnectionPool.h"

#include "ffserver/engine/Engine.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/ManualClock.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace pg_test {
namespace {

using namespace ffserver;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PostgresConnectionHeadroom, LeavesTheReservedSlotsAndTwoMoreFree) {
    const struct {
        PostgresSlots slots;
        int headroom;
    } cases[] = {
        {{20, 3, 10}, 5},  // 20 - 3 - 10 - 2
        {{20, 3, 15}, 0},  // the connection the reading was taken on is the last allowed
        {{20, 3, 16}, -1}, // one too many: it is closed again
        {{20, 3, 20}, -5}, // a superuser's connection counted in the reserved slots
        {{100, 0, 0}, 98},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectionHeadroom(c.slots), c.headroom)
            << c.slots.maxConnections << " " << c.slots.reserved << " " << c.slots.inUse;
}

TEST(PostgresConnectionPoolKey, OneServerHowEverItsAddressIsSpelt) {
    EXPECT_EQ(PostgresConnectionPool::serverKey("host=/tmp/x port=5432 dbname=a user=u"),
              PostgresConnectionPool::serverKey("postgresql:///b?host=/tmp/x&user=v"));
    EXPECT_NE(PostgresConnectionPool::serverKey("host=/tmp/x dbname=a"),
              PostgresConnectionPool::serverKey("host=/tmp/x port=5433 dbname=a"));
}

// A database of its own with a role that may open only `limit` connections, and a count of
// the sessions in that database.
class PostgresPool : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        role_ = "pool_" + db_->name();
        execAdmin("CREATE ROLE " + role_ + " LOGIN CONNECTION LIMIT 2");
        db_->exec("GRANT ALL ON SCHEMA public TO " + role_);
    }
    void TearDown() override {
        db_.reset();
        execAdmin("DROP ROLE IF EXISTS " + role_);
    }

    // Client sessions of our own application in the test database (the parallel workers of
    // a statement of ours hold no connection slot).
    int ours() const {
        return std::stoi(
            db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND application_name = 'corvane' "
                        "AND pid <> pg_backend_pid() AND backend_type = 'client backend'"));
    }
    // Waits up to 20 s for `count` sessions of ours; the count seen last.
    int awaitOurs(int count) const {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        int seen = ours();
        while (seen != count && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(20ms);
            seen = ours();
        }
        return seen;
    }

    PostgresConnectionPool::Connect connectAs(const std::string& role) const {
        return [address = db_->address(role)](PostgresError& error) {
            auto db = std::make_unique<PostgresConnection>(address);
            if (!db->ok()) {
                error = db->error();
                return std::unique_ptr<PostgresConnection>();
            }
            return db;
        };
    }

    std::unique_ptr<PostgresConnection> take(PostgresConnectionPool& pool, const std::string& key,
                                             std::chrono::milliseconds wait, PostgresError& error) {
        bool reused = false;
        return pool.take(key, connectAs(key), true, pool.clock().now() + wait, {}, reused, error);
    }

    std::unique_ptr<TestDatabase> db_;
    std::string role_;
};

TEST_F(PostgresPool, ARoleWithoutFreeSlotsWaitsForOneOfOursOrFailsSayingSo) {
    PostgresConnectionPool pool({8, 30s, nullptr});
    PostgresError error;
    auto first = take(pool, role_, 0ms, error);
    auto second = take(pool, role_, 0ms, error);
    ASSERT_TRUE(first && second) << error.message;

    // The server refuses a third: no wait of ours makes room within 100 ms.
    auto third = take(pool, role_, 100ms, error);
    EXPECT_FALSE(third);
    EXPECT_EQ(error.sqlstate, "53300");
    EXPECT_EQ(mapPostgresError(error, PostgresStep::Connecting, false), kNoFreeConnection);
    const std::string reason = postgresReason(error);
    EXPECT_TRUE(has(reason, "the database server has no free connection (")) << reason;
    EXPECT_TRUE(has(reason, "(2 of 2 in use by the role")) << reason;
    EXPECT_TRUE(has(reason, "too many connections for role")) << reason;
    EXPECT_FALSE(has(reason, "Cannot locate")) << reason;
    EXPECT_EQ(pool.openCount(), 2);

    // One of ours coming back makes room for a waiter.
    auto waiter = std::async(std::launch::async, [&] {
        PostgresError e;
        return take(pool, role_, 20s, e) != nullptr;
    });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    first.reset(); // closed, not kept: its slot on the server goes too
    EXPECT_TRUE(waiter.get());
}

TEST_F(PostgresPool, ThePoolsOwnLimitIsSharedByEveryAddressAndSaysHowManyAreInUse) {
    PostgresConnectionPool pool({2, 30s, nullptr});
    PostgresError error;
    auto first = take(pool, "postgres", 0ms, error);
    auto second = take(pool, "postgres", 0ms, error);
    ASSERT_TRUE(first && second) << error.message;
    EXPECT_FALSE(take(pool, role_, 50ms, error));
    EXPECT_TRUE(
        has(postgresReason(error), "the database server has no free connection (2 of 2 in use"))
        << postgresReason(error);

    // An idle connection of another address is closed to make room.
    pool.giveBack("postgres", std::move(first));
    EXPECT_EQ(pool.idleCount(), 1);
    auto other = take(pool, role_, 0ms, error);
    ASSERT_TRUE(other) << error.message;
    EXPECT_EQ(pool.openCount(), 2);
    EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(PostgresPool, IdleConnectionsAreReusedThenClosedAfterTheIdleTimeout) {
    PostgresConnectionPool pool({8, 30s, nullptr});
    PostgresError error;
    auto a = take(pool, "postgres", 0ms, error);
    ASSERT_TRUE(a) << error.message;
    const int pid = a->backendPid();
    pool.giveBack("postgres", std::move(a));
    bool reused = false;
    auto again =
        pool.take("postgres", connectAs("postgres"), true, pool.clock().now(), {}, reused, error);
    ASSERT_TRUE(again);
    EXPECT_TRUE(reused);
    EXPECT_EQ(again->backendPid(), pid);

    // A kept connection the server ended meanwhile is replaced, not handed out dead.
    pool.giveBack("postgres", std::move(again));
    db_->exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    ASSERT_EQ(awaitOurs(0), 0);
    again =
        pool.take("postgres", connectAs("postgres"), true, pool.clock().now(), {}, reused, error);
    ASSERT_TRUE(again) << error.message;
    EXPECT_FALSE(reused);
    EXPECT_TRUE(again->query("SELECT 1"));

    auto b = take(pool, "postgres", 0ms, error);
    pool.giveBack("postgres", std::move(again));
    pool.giveBack("postgres", std::move(b));
    EXPECT_EQ(awaitOurs(2), 2);
    pool.setSettings({8, 200ms, nullptr});
    EXPECT_EQ(awaitOurs(0), 0);
    EXPECT_EQ(pool.openCount(), 0);
}

// The idle timeout runs on the pool's clock: moved by hand, no test waits 30 s.
TEST_F(PostgresPool, TheIdleTimeoutFollowsThePoolsClock) {
    testing_support::ManualClock clock;
    PostgresConnectionPool pool({8, 30s, &clock});
    PostgresError error;
    auto db = take(pool, "postgres", 0ms, error);
    ASSERT_TRUE(db) << error.message;
    pool.giveBack("postgres", std::move(db));
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(29s);
    bool reused = false;
    db = pool.take("postgres", connectAs("postgres"), true, clock.now(), {}, reused, error);
    ASSERT_TRUE(db);
    EXPECT_TRUE(reused);
    pool.giveBack("postgres", std::move(db));
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(30s);
    EXPECT_EQ(awaitOurs(0), 0);
    EXPECT_EQ(pool.openCount(), 0);
}

// The measure before a rebuild ran on a kept connection the server had ended: it reconnects
// before it sets its lock wait, so the figure is there.
TEST_F(PostgresPool, SpaceBeforeIsMeasuredAfterTheKeptConnectionsWereEnded) {
    DemoOptions demo;
    demo.rows = 500;
    demo.tables = 1;
    writeDemoDatabase(db_->address(), "public", demo);
    ServerConfig config;
    config.aliases.push_back(AliasEntry{"Sales", db_->address()});
    EngineOptions options;
    options.providers = builtInStorageProviders();
    options.log = [](const std::string&) {};
    Engine engine(config, std::move(options));
    const ClientId client = engine.connectClient("pool");
    DatabaseHandle database = 0;
    ASSERT_EQ(engine.openDatabase(client, "Sales", database), kOk);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TaskId task = -1;
        ASSERT_EQ(engine.startRebuildIndex(client, database, "Orders", 1, task), kOk);
        RebuildStatus status;
        while (engine.taskStatus(task, 50, status).ok() && !status.finished) {
        }
        std::vector<TaskInfo> tasks;
        ASSERT_EQ(engine.listTasks(tasks), kOk);
        const auto info = std::find_if(tasks.begin(), tasks.end(),
                                       [&](const TaskInfo& t) { return t.id == task; });
        ASSERT_NE(info, tasks.end());
        EXPECT_EQ(info->status.resultCode, kOk) << info->reason;
        EXPECT_GE(info->spaceBefore.sizeBytes, 0);
        // Every kept connection of ours ends, as when the server restarts.
        db_->exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND application_name = 'corvane' AND pid <> pg_backend_pid()");
        ASSERT_EQ(awaitOurs(0), 0);
    }
}

// Four aliases of one database, as a role that may open 3 connections, run a rebuild each at
// once: each run ends well or waits and then fails with the pool's reason, never with a
// failure to connect; afterwards the idle connections go within the idle timeout, and a
// superuser connects throughout.
TEST_F(PostgresPool, RunsOfSeveralAliasesShareTheServersFewSlots) {
    execAdmin("ALTER ROLE " + role_ + " CONNECTION LIMIT 3");
    DemoOptions demo;
    demo.rows = 3000;
    demo.tables = 4;
    writeDemoDatabase(db_->address(), "public", demo);
    db_->exec("DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE "
              "schemaname = 'public' LOOP EXECUTE format('ALTER TABLE %I OWNER TO " +
              role_ + "', t.tablename); END LOOP; END$$");
    const std::vector<std::string> tables = {"Orders", "Invoices", "Customers", "AuditLog"};

    ServerConfig config;
    config.taskWaitMs = 3000;
    config.pgIdleTimeoutMs = 500;
    for (int i = 0; i < 4; ++i)
        config.aliases.push_back(AliasEntry{"A" + std::to_string(i), db_->address(role_)});
    EngineOptions options;
    options.providers = builtInStorageProviders();
    options.log = [](const std::string&) {};
    Engine engine(config, std::move(options));
    const int before = ours();

    std::vector<TaskId> tasks;
    for (int i = 0; i < 4; ++i) {
        const ClientId client = engine.connectClient("pool");
        DatabaseHandle database = 0;
        const Status opened = engine.openDatabase(client, "A" + std::to_string(i), database);
        ASSERT_TRUE(opened.ok() || opened.code() == kNoFreeConnection) << opened;
        if (!opened.ok())
            continue;
        TaskId task = -1;
        ASSERT_EQ(engine.startRebuildIndex(client, database, tables[i], 0, task), kOk);
        tasks.push_back(task);
    }
    int most = 0;
    int ok = 0;
    for (const TaskId task : tasks) {
        for (;;) {
            most = std::max(most, ours());
            RebuildStatus status;
            const Status rc = engine.taskStatus(task, 20, status);
            if (!status.finished && rc.ok())
                continue;
            if (rc.ok()) {
                ++ok;
            } else {
                EXPECT_EQ(rc.code(), kNoFreeConnection) << rc;
                EXPECT_TRUE(has(rc.reason(), "the database server has no free connection (")) << rc;
            }
            break;
        }
    }
    EXPECT_GE(ok, 1);
    EXPECT_LE(most, 3);
    // A superuser still connects.
    EXPECT_EQ(db_->scalar("SELECT 1"), "1");
    const int after = awaitOurs(0);
    EXPECT_EQ(after, 0);
    std::printf("connections of ours: before %d, at most %d during, %d after the idle timeout "
                "(%d of %zu runs done)\n",
                before, most, after, ok, tasks.size());
}

} // namespace
} // namespace pg_test
