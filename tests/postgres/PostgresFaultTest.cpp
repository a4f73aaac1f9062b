// The engine over a PostgreSQL alias when things go wrong: locks held by others, tables that
// go, roles that may not, a server that stops, an engine that stops.
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/postgres/PostgresFixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace pg_test {
namespace {

using namespace ffserver;
using namespace std::chrono_literals;

// Waits until the task reports a percentage above 0 (it runs), or it finished.
RebuildStatus waitUntilRunning(Engine& engine, TaskId task) {
    RebuildStatus status;
    // Gives up after 600 asks and returns the last status even if it shows neither progress nor an
    // end. Callers check only that the task has not finished.
    for (int i = 0; i < 600; ++i) {
        engine.taskStatus(task, 100, status);
        if (status.finished || status.percentDone > 0)
            break;
    }
    return status;
}

// Asks for a task's status until it has finished or failed, or until a deadline far beyond
// any task here; the last answer's code.
ResultCode runToEnd(Engine& engine, TaskId task, RebuildStatus& status) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait. When
    // the deadline passes, the code is still kOk with finished unset, so callers must look at
    // status.finished as well as at the code.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    ResultCode rc = kOk;
    do
        rc = engine.taskStatus(task, 1000, status);
    while (rc == kOk && !status.finished && std::chrono::steady_clock::now() < deadline);
    return rc;
}

bool logMentions(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

TEST_F(PostgresEngine, TableLockedByAnotherSessionFailsWith8714AndChangesNothing) {
    writeDemo(2000, 1);
    startEngine(300);
    const auto fileBefore = db_->scalar("SELECT pg_relation_filenode('\"Orders\"')");
    PostgresConnection other(db_->address());
    // LOCK TABLE works only inside a transaction and holds the lock until that ends, here at the
    // ROLLBACK. ACCESS EXCLUSIVE conflicts with every other lock mode, so neither a pack nor a
    // rebuild can get past it.
    ASSERT_TRUE(other.query("BEGIN"));
    ASSERT_TRUE(other.query("LOCK TABLE \"Orders\" IN ACCESS EXCLUSIVE MODE"));
    // -1 stands for a pack, 0 and 1 for a rebuild of that index. Starting succeeds each time, and
    // the lock shows only in the task's result.
    for (const std::int32_t index : {-1, 0, 1}) {
        SCOPED_TRACE(index);
        TaskId task = -1;
        ASSERT_EQ(index < 0 ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                  kOk);
        EXPECT_EQ(runToEnd(task), kTableLocked) << (log_->empty() ? "" : log_->back());
    }
    ASSERT_TRUE(other.query("ROLLBACK"));
    EXPECT_EQ(db_->scalar("SELECT pg_relation_filenode('\"Orders\"')"), fileBefore);
    // A rebuild that gave up must not leave a half-made index behind, marked invalid.
    EXPECT_EQ(invalidIndexes(), 0);
    EXPECT_TRUE(logMentions(*log_, "SQLSTATE 55P03")) << "PostgreSQL's reason is logged";
    // The lock gone, the same work succeeds.
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Orders", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
}

TEST_F(PostgresEngine, DroppedTableAnswers8717) {
    writeDemo(200, 2);
    startEngine();
    CursorHandle cursor = 0;
    Dictionary dictionary;
    // Opened and closed once, so that the engine has already met the table when it goes. The
    // answers after the DROP must then come from the database and not from anything remembered.
    ASSERT_EQ(engine_->openTable(client_, database_, "Invoices", OpenMode::ReadOnly, 0, cursor,
                                 dictionary),
              kOk);
    engine_->closeTable(client_, cursor);
    db_->exec("DROP TABLE \"Invoices\"");
    TaskId task = -1;
    // A missing table is refused by the start call itself, unlike a locked one, which fails later
    // inside the task.
    EXPECT_EQ(engine_->startPack(client_, database_, "Invoices", task), kNoSuchTable);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Invoices", 1, task), kNoSuchTable);
    EXPECT_EQ(engine_->openTable(client_, database_, "Invoices", OpenMode::ReadOnly, 0, cursor,
                                 dictionary),
              kNoSuchTable);
    std::vector<std::string> names;
    ASSERT_EQ(engine_->listTables("Sales", "", false, names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Orders"});
}

TEST_F(PostgresEngine, TablesOfOtherRolesAreReadOnly) {
    writeDemo(200, 2);
    // Roles outlive the database they were used in, so any left by an earlier run are dropped
    // before they are made anew.
    for (const char* sql : {"DROP ROLE IF EXISTS clerk", "DROP ROLE IF EXISTS keeper",
                            "CREATE ROLE clerk LOGIN", "CREATE ROLE keeper LOGIN"})
        execAdmin(sql);
    db_->exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO clerk, keeper");
    // ON ALL TABLES reaches only tables that exist at the time of the GRANT, so clerk has no right
    // on this one yet. It must be listed all the same.
    db_->exec("CREATE TABLE kept (x int)");
    db_->exec("ALTER TABLE kept OWNER TO keeper");
    startEngine(500, false, "clerk");
    std::vector<std::string> names;
    ASSERT_EQ(engine_->listTables("Sales", "", false, names), kOk);
    // The order ignores case: by bytes, "kept" would come after "Orders".
    EXPECT_EQ(names, (std::vector<std::string>{"Invoices", "kept", "Orders"}));
    CursorHandle cursor = 0;
    Dictionary dictionary;
    EXPECT_EQ(
        engine_->openTable(client_, database_, "Orders", OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    engine_->closeTable(client_, cursor);
    // SELECT is enough for opening read-only, but a table that belongs to another role cannot be
    // opened for writing, packed or rebuilt.
    EXPECT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 0, cursor,
                                 dictionary),
              kTableReadOnly);
    TaskId task = -1;
    EXPECT_EQ(engine_->startPack(client_, database_, "Orders", task), kTableReadOnly);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, task), kTableReadOnly);

    // A member of the owning role may.
    execAdmin("GRANT keeper TO clerk");
    // Where the data directory is, for the free disk space check before a pack.
    execAdmin("GRANT pg_read_all_settings TO clerk");
    ASSERT_EQ(engine_->startPack(client_, database_, "kept", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    // Order matters here: the engine's sessions must end before the database can be dropped, and
    // the database with its owned table and grants must go before PostgreSQL lets the roles go.
    // TearDown() then finds both pointers empty.
    engine_.reset();
    db_.reset();
    execAdmin("DROP ROLE clerk");
    execAdmin("DROP ROLE keeper");
}

TEST_F(PostgresEngine, ShutdownOrCancelDuringConcurrentRebuildLeavesNoInvalidIndex) {
    // Enough rows for the rebuild to be still running when it is stopped; the ASSERT on
    // status.finished below fails the test if it was not.
    writeDemo(400000, 1);
    enum class Stop { EngineShutdown, TaskCancel, OtherSession };
    for (const Stop stop : {Stop::EngineShutdown, Stop::TaskCancel, Stop::OtherSession}) {
        SCOPED_TRACE(stop == Stop::EngineShutdown ? "engine shut down"
                     : stop == Stop::TaskCancel   ? "task cancelled through the engine"
                                                  : "cancelled by another session");
        // A new engine for each turn, as the first way of stopping destroys it. The true asks for
        // concurrent rebuilds, where an interrupted REINDEX CONCURRENTLY leaves an invalid index
        // in PostgreSQL until somebody drops it.
        startEngine(500, true);
        TaskId task = -1;
        ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 4, task), kOk);
        const RebuildStatus status = waitUntilRunning(*engine_, task);
        ASSERT_FALSE(status.finished) << "the rebuild ended before it could be stopped";
        if (stop == Stop::EngineShutdown) {
            engine_.reset(); // waits for the task, which cancels and cleans up
        } else if (stop == Stop::TaskCancel) {
            // Cancelled through the engine the task ends as kTaskCancelled, while the same
            // PostgreSQL cancel sent by another session counts as a failure, kTaskFailed.
            ASSERT_EQ(engine_->cancelTask(task), kOk);
            EXPECT_EQ(runToEnd(task), kTaskCancelled);
        } else {
            // Only this test's database: other tests run their own REINDEX in the cluster.
            db_->exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND query LIKE 'REINDEX%' "
                      "AND pid <> pg_backend_pid()");
            EXPECT_EQ(runToEnd(task), kTaskFailed);
        }
        EXPECT_EQ(invalidIndexes(), 0);
        // A leftover copy would be a fifth row here, even if PostgreSQL had marked it valid.
        EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'Orders'"), "4");
        EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND query LIKE 'REINDEX%' "
                              "AND state = 'active' AND pid <> pg_backend_pid()"),
                  "0")
            << "nothing left running";
    }
}

// A cluster of the test's own, so that stopping it cannot disturb other tests.
class PrivateCluster {
public:
    // Starts the server at once. The process id in the state file's name keeps test programs that
    // run side by side apart, but two of these objects alive in one process would share the file.
    PrivateCluster()
        : state_(std::string(::testing::TempDir()) + "private-pg-" + std::to_string(::getpid())) {
        run("start");
    }
    // Also runs after stop() has already halted the server, and has to succeed then too, since
    // run() reports a failing script as a test failure.
    ~PrivateCluster() { run("stop"); }
    // The first line of the state file is a directory, and given a directory as host libpq
    // connects through the Unix socket in it. The port then only picks the socket's name, so the
    // fixed 5432 does not clash with a server whose socket lies elsewhere.
    std::string address() const {
        std::ifstream in(state_);
        std::string dir;
        std::getline(in, dir);
        return "host=" + dir + " port=5432 dbname=postgres user=postgres";
    }
    void stop() const { control("stop"); }
    // Stops and starts it again with the same settings.
    void restart() const { control("restart"); }

private:
    // The cluster script finds the server's programs where they are installed.
    void control(const char* action) const {
        const std::string command = std::string(CORVANE_PG_CLUSTER_SCRIPT) + " ctl " + state_ +
                                    " " + action + " >/dev/null";
        // A failed ASSERT_EQ leaves control() only; the test that called it goes on.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void run(const char* action) const {
        const std::string command =
            std::string(CORVANE_PG_CLUSTER_SCRIPT) + " " + action + " " + state_ + " >/dev/null";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << command;
    }
    std::string state_;
};

// One demo table of `rows` rows in the cluster, served by an engine as alias "Sales" and
// opened by one client; the engine's log lines are kept in `log`.
struct SalesOnCluster {
    SalesOnCluster(const PrivateCluster& cluster, int rows) {
        ffserver::DemoOptions options;
        options.rows = rows;
        options.tables = 1;
        writeDemoDatabase(cluster.address(), "public", options);
        ServerConfig config;
        config.aliases.push_back(AliasEntry{"Sales", cluster.address()});
        EngineOptions engineOptions;
        engineOptions.providers = builtInStorageProviders();
        // The callback holds its own shared_ptr to the lines, so they stay valid for as long as
        // the engine can log.
        engineOptions.log = [log = log](const std::string& line) { log->push_back(line); };
        engine = std::make_unique<Engine>(config, engineOptions);
        client = engine->connectClient("test");
    }
    // Declared before the engine, so it exists when the constructor's body copies it into the
    // callback, and it is destroyed after the engine.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<Engine> engine;
    ClientId client{};
};

TEST(PostgresServer, StoppedMidTaskFailsTheTaskWith8728AndLaterOpensWith8727) {
    // Declared before sales, hence destroyed after it: the engine is gone before the cluster is
    // taken down.
    PrivateCluster cluster;
    SalesOnCluster sales(cluster, 400000);
    Engine& engine = *sales.engine;
    const ClientId client = sales.client;
    const auto& log = sales.log;
    DatabaseHandle database = 0;
    ASSERT_EQ(engine.openDatabase(client, "Sales", database), kOk);
    TaskId task = -1;
    ASSERT_EQ(engine.startPack(client, database, "Orders", task), kOk);
    // The stop has to hit a pack that is under way; one already finished would prove nothing.
    ASSERT_FALSE(waitUntilRunning(engine, task).finished);
    cluster.stop();
    RebuildStatus status;
    const ResultCode rc = runToEnd(engine, task, status);
    // Checked before the code, because a deadline that ran out would also end runToEnd(), with
    // kOk.
    ASSERT_EQ(status.finished, 1) << "the task did not end after the database server stopped";
    EXPECT_EQ(rc, kConnectionLost);
    DatabaseHandle again = 0;
    // Losing a connection in use is kConnectionLost, but failing to make a new one is
    // kCannotConnect, for an open and a listing alike.
    EXPECT_EQ(engine.openDatabase(client, "Sales", again), kCannotConnect);
    std::vector<std::string> names;
    EXPECT_EQ(engine.listTables("Sales", "", false, names), kCannotConnect);
    EXPECT_TRUE(logMentions(*log, "packing table Orders failed with 8728")) << log->front();
}

// The connections kept for the next task break when the database server restarts: the next
// listing and tasks connect anew and succeed.
TEST(PostgresServer, KeptConnectionsAreReplacedAfterTheDatabaseServerRestarted) {
    PrivateCluster cluster;
    SalesOnCluster sales(cluster, 20000);
    Engine& engine = *sales.engine;
    const ClientId client = sales.client;
    DatabaseHandle database = 0;
    ASSERT_EQ(engine.openDatabase(client, "Sales", database), kOk);
    // A negative index asks for a pack, any other for a rebuild of that index. A start that fails
    // gives its code straight back, without waiting for a task.
    const auto run = [&](std::int32_t index) {
        TaskId task = -1;
        ResultCode rc = index < 0
                            ? engine.startPack(client, database, "Orders", task)
                            : engine.startRebuildIndex(client, database, "Orders", index, task);
        RebuildStatus status;
        if (rc == kOk)
            rc = runToEnd(engine, task, status);
        // Catches a deadline that ran out, where the code alone would look like success.
        EXPECT_TRUE(rc != kOk || status.finished) << "task " << task << " did not end in time";
        return rc;
    };
    // Leaves behind a connection kept from finished work, which the restart then breaks.
    ASSERT_EQ(run(1), kOk);
    cluster.restart();
    // The first rebuild after the restart meets the broken connection; the other two show that the
    // work goes on normally afterwards.
    for (const std::int32_t index : {1, 0, -1})
        EXPECT_EQ(run(index), kOk) << index;
}

} // namespace
} // namespace pg_test
