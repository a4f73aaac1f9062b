// Space figures of a PostgreSQL table: measured with pgstattuple on a table made to a known
// fill and checked against what VACUUM FULL and REINDEX then give back; estimated from the
// catalogue without it; bounded by the lock wait.
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresStorage.h"
#include "tests/postgres/PgCluster.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace pg_test {
namespace {

using namespace ffserver;

class Progress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double fraction) override { fractions.push_back(fraction); }
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return stop; }

    std::vector<double> fractions; // of the measuring thread only
    std::atomic<bool> stop{false};
};

class PostgresSpaceTest : public ::testing::Test {
protected:
    void SetUp() override { makeStorage(db_.address(), 300); }

    // The storage of the test database at `address`, waiting `lockWaitMs` for a lock.
    void makeStorage(const std::string& address, std::int32_t lockWaitMs) {
        PostgresStorage::Settings settings;
        settings.aliasName = "Space";
        settings.conninfo = address;
        settings.lockTimeoutMs = lockWaitMs;
        storage_ = std::make_unique<PostgresStorage>(
            settings, [this](const std::string& line) { log_.push_back(line); });
    }

    // 60,000 rows of 100-byte texts, a primary key, a btree index on the text and a hash
    // index, with a third of the rows deleted; autovacuum kept away so that only the test
    // vacuums.
    void makeKnownTable() {
        db_.exec("CREATE TABLE known (id int PRIMARY KEY, t text) "
                 "WITH (autovacuum_enabled = off)");
        db_.exec("INSERT INTO known SELECT g, lpad(g::text, 100, '0') "
                 "FROM generate_series(1, 60000) g");
        db_.exec("CREATE INDEX by_text ON known (t)");
        db_.exec("CREATE INDEX by_hash ON known USING hash (id)");
        db_.exec("DELETE FROM known WHERE id % 3 = 0");
        // What VACUUM gives back is then the deleted rows, whatever other tests run meanwhile.
        db_.awaitOlderTransactions();
    }

    TableSpace measure(const std::string& table, const SpaceScope& scope = {}) {
        Progress progress;
        TableSpace space;
        const Status rc = storage_->measureSpace(table, scope, progress, space);
        EXPECT_EQ(rc.code(), kOk) << rc.reason();
        EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
        return space;
    }

    std::int64_t tableSize(const std::string& table) {
        return std::stoll(db_.scalar("SELECT pg_table_size('" + table + "')"));
    }

    // Until the table's row counters show its dead rows: the session that deleted them
    // reports its counters when it ends.
    void awaitDeadRows(const std::string& table) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (db_.scalar("SELECT n_dead_tup > 0 FROM pg_stat_all_tables WHERE relname = '" +
                          table + "'") != "t")
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }

    std::int64_t size(const std::string& relation) {
        return std::stoll(db_.scalar("SELECT pg_relation_size('" + relation + "')"));
    }

    TestDatabase db_;
    std::vector<std::string> log_;
    std::unique_ptr<PostgresStorage> storage_;
};

TEST_F(PostgresSpaceTest, PgstattupleFiguresForeseeWhatVacuumFullAndReindexGiveBack) {
    db_.exec("CREATE SCHEMA \"Tools\"");
    db_.exec("CREATE EXTENSION pgstattuple SCHEMA \"Tools\"");
    makeKnownTable();

    // Right after the delete: a third of the heap is dead rows.
    const TableSpace deleted = measure("known");
    ASSERT_EQ(deleted.figures.size(), 4u);
    const SpaceFigure& heap = deleted.figures[0];
    EXPECT_EQ(heap.method, FigureMethod::Sampled);
    // The table's figure is its heap, its TOAST table and their maps.
    EXPECT_EQ(heap.sizeBytes, tableSize("known"));
    EXPECT_NEAR(static_cast<double>(heap.deadBytes), heap.sizeBytes / 3.0, heap.sizeBytes * 0.05);
    EXPECT_NEAR(static_cast<double>(heap.reclaimableBytes), heap.sizeBytes / 3.0,
                heap.sizeBytes * 0.05);
    // The dictionary's order: the primary key first, then by name.
    const std::vector<std::pair<std::string, FigureMethod>> expected = {
        {"known_pkey", FigureMethod::Measured},
        {"by_hash", FigureMethod::Measured},
        {"by_text", FigureMethod::Measured}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(deleted.figures[i + 1].indexNumber, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(deleted.figures[i + 1].name, expected[i].first);
        EXPECT_EQ(deleted.figures[i + 1].method, expected[i].second);
        EXPECT_EQ(deleted.figures[i + 1].sizeBytes, size(expected[i].first));
    }
    // The primary key's entries of the deleted rows go with a rebuild: a third of it.
    const SpaceFigure& pkey = deleted.figures[1];
    EXPECT_NEAR(static_cast<double>(pkey.reclaimableBytes), pkey.sizeBytes / 3.0,
                pkey.sizeBytes * 0.05);
    // A hash index: 40,000 live rows ask for the 256 buckets it has.
    EXPECT_EQ(deleted.figures[2].reclaimableBytes, 0);
    EXPECT_EQ(deleted.note, "");

    // After a plain vacuum the dead rows are free space, and the index leaves a third empty.
    db_.exec("VACUUM known");
    const TableSpace vacuumed = measure("known");
    EXPECT_LT(vacuumed.figures[0].deadBytes, vacuumed.figures[0].sizeBytes / 100);
    EXPECT_GT(vacuumed.figures[0].freeBytes, vacuumed.figures[0].sizeBytes / 4);
    const SpaceFigure& byText = vacuumed.figures[3];
    EXPECT_NEAR(byText.usedPermille, 600, 40);

    // REINDEX at the default fillfactor gives back what the index's figure said.
    db_.exec("REINDEX INDEX by_text");
    const double shrunk = static_cast<double>(byText.sizeBytes - size("by_text"));
    EXPECT_NEAR(static_cast<double>(byText.reclaimableBytes), shrunk, shrunk * 0.1);

    // VACUUM FULL gives back what the table's figure said, before and after the vacuum.
    const std::int64_t heapBefore = size("known");
    db_.exec("VACUUM FULL known");
    const double gained = static_cast<double>(heapBefore - size("known"));
    EXPECT_NEAR(static_cast<double>(heap.reclaimableBytes), gained, gained * 0.1);
    EXPECT_NEAR(static_cast<double>(vacuumed.figures[0].reclaimableBytes), gained, gained * 0.1);
    const TableSpace packed = measure("known");
    EXPECT_LE(packed.figures[0].reclaimableBytes, packed.figures[0].sizeBytes / 100);
    EXPECT_LE(packed.figures[3].reclaimableBytes, 2 * 8192);
    EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(PostgresSpaceTest, WithoutPgstattupleFiguresAreEstimatesAndTheNoteSaysWhatToRun) {
    makeKnownTable();
    // Neither analysed nor counted (the counters reset): nothing to estimate from, and the
    // note says to analyse.
    db_.exec("SELECT pg_stat_reset()");
    TableSpace space = measure("known");
    ASSERT_EQ(space.figures.size(), 4u);
    EXPECT_EQ(space.figures[0].method, FigureMethod::Estimated);
    EXPECT_EQ(space.figures[0].sizeBytes, tableSize("known"));
    EXPECT_EQ(space.figures[0].reclaimableBytes, -1);
    EXPECT_NE(space.note.find("CREATE EXTENSION pgstattuple"), std::string::npos) << space.note;
    EXPECT_NE(space.note.find("ANALYZE"), std::string::npos) << space.note;

    // Analysed before the delete, as autovacuum leaves a table between its runs: the row
    // counters say what the delete did without waiting for the next ANALYZE.
    db_.exec("DROP TABLE known");
    db_.exec("CREATE TABLE known (id int PRIMARY KEY, t text) WITH (autovacuum_enabled = off)");
    db_.exec("INSERT INTO known SELECT g, lpad(g::text, 100, '0') "
             "FROM generate_series(1, 60000) g");
    db_.exec("CREATE INDEX by_text ON known (t)");
    db_.exec("CREATE INDEX by_hash ON known USING hash (id)");
    db_.exec("ANALYZE known");
    db_.exec("DELETE FROM known WHERE id % 3 = 0");
    db_.awaitOlderTransactions();
    awaitDeadRows("known");
    space = measure("known");
    for (const auto& figure : space.figures) {
        SCOPED_TRACE(figure.name);
        EXPECT_EQ(figure.method, FigureMethod::Estimated);
        EXPECT_GT(figure.sizeBytes, 0);
        EXPECT_GE(figure.reclaimableBytes, 0);
    }
    const std::int64_t heapBefore = size("known");
    const std::int64_t keyBefore = size("known_pkey");
    db_.exec("REINDEX INDEX known_pkey");
    const double keyGained = static_cast<double>(keyBefore - size("known_pkey"));
    db_.exec("VACUUM FULL known");
    const double gained = static_cast<double>(heapBefore - size("known"));
    // The catalogue's estimate is rougher than a measure.
    EXPECT_NEAR(static_cast<double>(space.figures[0].reclaimableBytes), gained, gained * 0.2);
    EXPECT_NEAR(static_cast<double>(space.figures[1].reclaimableBytes), keyGained, keyGained * 0.2);
}

TEST_F(PostgresSpaceTest, EmptyTablesAndTablesWithoutIndexesHaveOneFigureAndNothingToGive) {
    db_.exec("CREATE EXTENSION pgstattuple");
    db_.exec("CREATE TABLE empty (x int)");
    db_.exec("CREATE TABLE plain (x int, t text)");
    db_.exec("INSERT INTO plain SELECT g, 'row ' || g FROM generate_series(1, 5000) g");
    for (const char* table : {"empty", "plain"}) {
        SCOPED_TRACE(table);
        const TableSpace space = measure(table);
        ASSERT_EQ(space.figures.size(), 1u);
        EXPECT_EQ(space.figures[0].sizeBytes, tableSize(table));
        EXPECT_EQ(space.figures[0].reclaimableBytes, 0);
        EXPECT_EQ(space.note, "");
    }
}

// Measuring reads the table: a session holding it exclusively makes it wait the alias's lock
// wait once, then fail with PostgreSQL's reason, measured or estimated alike.
TEST_F(PostgresSpaceTest, ATableLockedByAnotherSessionAnswersTableLockedWithTheReason) {
    makeKnownTable();
    db_.exec("ANALYZE known");
    PostgresConnection other(db_.address());
    ASSERT_TRUE(other.query("BEGIN"));
    ASSERT_TRUE(other.query("LOCK TABLE known IN ACCESS EXCLUSIVE MODE"));
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        if (installed)
            db_.exec("CREATE EXTENSION pgstattuple");
        Progress progress;
        TableSpace space;
        const Status rc = storage_->measureSpace("known", {}, progress, space);
        EXPECT_EQ(rc.code(), kTableLocked);
        EXPECT_NE(rc.reason().find("lock timeout"), std::string::npos) << rc.reason();
        EXPECT_TRUE(space.figures.empty());
    }
    ASSERT_TRUE(other.query("ROLLBACK"));
    EXPECT_EQ(measure("known").figures.size(), 4u);
}

// A figure that must not wait for a lock (those taken around a task) answers kTableLocked at
// once, and its connection goes back with the alias's own lock wait: the next measure on it
// waits for the lock until the holder lets go.
TEST_F(PostgresSpaceTest, AFigureThatMustNotWaitLeavesTheConnectionsLockWaitAsItWas) {
    makeKnownTable();
    makeStorage(db_.address(), 60000);
    PostgresConnection other(db_.address());
    ASSERT_TRUE(other.query("BEGIN"));
    ASSERT_TRUE(other.query("LOCK TABLE known IN ACCESS EXCLUSIVE MODE"));
    {
        SpaceScope scope;
        scope.waitForLocks = false;
        Progress progress;
        TableSpace space;
        EXPECT_EQ(storage_->measureSpace("known", scope, progress, space).code(), kTableLocked);
    }
    Status waited;
    std::thread measuring([&] {
        Progress progress;
        TableSpace space;
        waited = storage_->measureSpace("known", {}, progress, space);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db_.scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                      "AND datname = current_database()") == "0" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(other.query("ROLLBACK"));
    measuring.join();
    EXPECT_EQ(waited.code(), kOk) << waited.reason();
}

// Who may not run pgstattuple's functions gets estimates, and the note says which grant
// lets them measure; with it they measure.
TEST_F(PostgresSpaceTest, ARoleThatMayNotRunPgstattupleGetsEstimatesAndTheGrantToAskFor) {
    db_.exec("CREATE EXTENSION pgstattuple");
    makeKnownTable();
    const std::string role = "space_" + db_.name();
    execAdmin("CREATE ROLE " + role + " LOGIN");
    db_.exec("GRANT SELECT ON known TO " + role);
    makeStorage(db_.address(role), 300);
    TableSpace space = measure("known", {true, false, ""});
    ASSERT_EQ(space.figures.size(), 1u);
    EXPECT_EQ(space.figures[0].method, FigureMethod::Estimated);
    EXPECT_NE(space.note.find("GRANT pg_stat_scan_tables TO \"" + role + "\""), std::string::npos)
        << space.note;

    execAdmin("GRANT pg_stat_scan_tables TO " + role);
    space = measure("known", {true, false, ""});
    ASSERT_EQ(space.figures.size(), 1u);
    EXPECT_EQ(space.figures[0].method, FigureMethod::Sampled);
    EXPECT_EQ(space.note, "");
    storage_.reset();
    db_.exec("DROP OWNED BY " + role);
    execAdmin("DROP ROLE " + role);
}

// A stop asked for while the measure waits for another session's lock cancels the wait: the
// measure ends as stopped, not as a lock wait that ran out.
TEST_F(PostgresSpaceTest, AStopCancelsAMeasureThatWaitsForALock) {
    db_.exec("CREATE EXTENSION pgstattuple");
    makeKnownTable();
    makeStorage(db_.address(), 120000);
    PostgresConnection other(db_.address());
    ASSERT_TRUE(other.query("BEGIN"));
    ASSERT_TRUE(other.query("LOCK TABLE known IN ACCESS EXCLUSIVE MODE"));

    Progress progress;
    Status result;
    std::thread measuring([&] {
        TableSpace space;
        result = storage_->measureSpace("known", {}, progress, space);
    });
    // Until the measure's backend waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline)
        waiting = db_.scalar("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                             "relation = 'known'::regclass") != "0";
    progress.stop = true;
    measuring.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(result.code(), kServerShuttingDown) << result.reason();
    ASSERT_TRUE(other.query("ROLLBACK"));
}

} // namespace
} // namespace pg_test
