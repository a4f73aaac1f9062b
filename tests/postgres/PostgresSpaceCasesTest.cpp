// The space figures against what PostgreSQL really gives back: for each case (a primary key
// after a third of the rows were deleted, a table after two updates per row, secondary
// indexes, HOT updates, TOASTed values, GiST, hash, GIN and BRIN indexes) the figures are taken
// without pgstattuple and with it, then each index is rebuilt (REINDEX) and each table packed
// (VACUUM FULL), and the prediction is held against the gain: within 25 % for a measure,
// within 50 % for an estimate, for every object over 1 MB.
#include "ffserver/engine/TaskJson.h"
#include "ffserver/postgres/PostgresStorage.h"
#include "tests/postgres/PgCluster.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>

namespace pg_test {
namespace {

using namespace ffserver;

class Progress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return false; }
};

// One table of the cases: what makes it, what deletes or updates its rows.
struct Case {
    const char* table;
    std::vector<const char*> make;   // the table, its rows and indexes, then ANALYZE
    std::vector<const char*> change; // the deletes or updates the figures must see
};

// Each a few MB, autovacuum kept away so that only the test vacuums. The statistics are those
// of before the change, as autovacuum leaves them between its runs.
const std::vector<Case> kCases = {
    {"deleted",
     {"CREATE TABLE deleted (id int PRIMARY KEY, n int, t text) WITH (autovacuum_enabled = off)",
      "INSERT INTO deleted SELECT g, (g * 7919) % 100000, md5(g::text) "
      "FROM generate_series(1, 70000) g",
      "CREATE INDEX deleted_n ON deleted (n)", "CREATE INDEX deleted_t ON deleted (t)",
      "ANALYZE deleted"},
     {"DELETE FROM deleted WHERE id % 3 = 0"}},
    {"updated",
     {"CREATE TABLE updated (id int PRIMARY KEY, n int, t text) WITH (autovacuum_enabled = off)",
      "INSERT INTO updated SELECT g, g, md5(g::text) FROM generate_series(1, 50000) g",
      "CREATE INDEX updated_t ON updated (t)", "ANALYZE updated"},
     {"UPDATE updated SET n = n + 1", "UPDATE updated SET n = n + 1"}},
    // Columns of mixed alignment, whose padding the planner's widths leave out: a tenth of
    // the rows is a tenth of the table, not that plus the padding.
    {"padded",
     {"CREATE TABLE padded (id int8 PRIMARY KEY, o int8, d text, t float8, p int4) "
      "WITH (autovacuum_enabled = off)",
      "INSERT INTO padded SELECT g, g * 3, to_char(date '2020-01-01' + g % 1000, 'YYYY-MM-DD'), "
      "g / 7.0, g % 100 FROM generate_series(1, 40000) g",
      "ANALYZE padded"},
     {"DELETE FROM padded WHERE id % 10 = 0"}},
    // Updates that stay on their page (HOT) leave no index entries behind: nothing to rebuild.
    {"hot",
     {"CREATE TABLE hot (id int PRIMARY KEY, n int) "
      "WITH (autovacuum_enabled = off, fillfactor = 50)",
      "INSERT INTO hot SELECT g, g FROM generate_series(1, 60000) g", "ANALYZE hot"},
     {"UPDATE hot SET n = n + 1"}},
    {"toasted",
     {"CREATE TABLE toasted (id int PRIMARY KEY, v text) WITH (autovacuum_enabled = off)",
      "ALTER TABLE toasted ALTER v SET STORAGE EXTERNAL",
      // 10 kB of hex digits a row, stored out of line uncompressed.
      "INSERT INTO toasted SELECT g, (SELECT string_agg(md5(g::text || i::text), '') "
      "FROM generate_series(1, 320) i) FROM generate_series(1, 450) g",
      "ANALYZE toasted"},
     {"DELETE FROM toasted WHERE id % 3 = 0"}},
    {"kinds",
     {"CREATE TABLE kinds (id int, p point, a int[], d date) WITH (autovacuum_enabled = off)",
      "INSERT INTO kinds SELECT g, point(g % 1000, g / 1000), "
      "ARRAY[g % 100, g % 37, g % 1000, g % 7, g % 11], date '2020-01-01' + g / 100 "
      "FROM generate_series(1, 80000) g",
      "CREATE INDEX kinds_gist ON kinds USING gist (p)",
      "CREATE INDEX kinds_hash ON kinds USING hash (id)",
      "CREATE INDEX kinds_gin ON kinds USING gin (a)",
      "CREATE INDEX kinds_brin ON kinds USING brin (d)", "ANALYZE kinds"},
     {"DELETE FROM kinds WHERE id % 3 = 0"}},
};

constexpr std::int64_t kOneMb = 1024 * 1024;

class PostgresSpaceCasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        PostgresStorage::Settings settings;
        settings.aliasName = "Cases";
        settings.conninfo = db_.address();
        settings.lockTimeoutMs = 60000;
        storage_ = std::make_unique<PostgresStorage>(settings, [](const std::string&) {});
    }

    TableSpace measure(const std::string& table) {
        Progress progress;
        TableSpace space;
        const Status rc = storage_->measureSpace(table, {}, progress, space);
        EXPECT_EQ(rc.code(), kOk) << rc.reason();
        return space;
    }

    std::int64_t bytes(const std::string& sql) { return std::stoll(db_.scalar(sql)); }

    // Until the row counters of `table` and of its TOAST table show the change: each change
    // ran in a session of its own, whose counters reach the statistics when it ends, the
    // table's and its TOAST table's at once. A TOAST table that holds nothing has no rows to
    // count.
    void awaitCounters(const std::string& table) {
        const std::string sql = "SELECT bool_and(n_dead_tup > 0 OR relid <> '" + table +
                                "'::regclass AND n_live_tup = 0) FROM pg_stat_all_tables "
                                "WHERE relid IN (SELECT oid FROM pg_class WHERE relname = '" +
                                table +
                                "' UNION SELECT reltoastrelid FROM pg_class WHERE "
                                "relname = '" +
                                table + "' AND reltoastrelid <> 0)";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (db_.scalar(sql) != "t")
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << table << "'s counters";
    }

    TestDatabase db_;
    std::unique_ptr<PostgresStorage> storage_;
};

// The gain of each object, by the figure's key: "table" or the index's name.
using Gains = std::map<std::string, std::int64_t>;

std::string keyOf(const TableSpace& space, const SpaceFigure& figure) {
    return figure.indexNumber < 0 ? space.table : figure.name;
}

TEST_F(PostgresSpaceCasesTest, FiguresForeseeWhatReindexAndVacuumFullGiveBack) {
    for (const auto& c : kCases)
        for (const char* sql : c.make)
            db_.exec(sql);
    for (const auto& c : kCases)
        for (const char* sql : c.change)
            db_.exec(sql);
    // What a rebuild and a pack give back is then the deleted rows and the old versions.
    db_.awaitOlderTransactions();
    for (const auto& c : kCases)
        awaitCounters(c.table);

    std::vector<TableSpace> estimated;
    for (const auto& c : kCases)
        estimated.push_back(measure(c.table));
    db_.exec("CREATE EXTENSION pgstattuple");
    std::vector<TableSpace> measured;
    for (const auto& c : kCases)
        measured.push_back(measure(c.table));

    // The real gains. ANALYZE first brings the planner's row count up to date, as a table
    // run's VACUUM (ANALYZE) does before its rebuilds: a hash index sizes its buckets by it.
    Gains gains;
    for (const auto& c : kCases) {
        db_.exec(std::string("ANALYZE ") + c.table);
        for (const auto& figure : measured[&c - kCases.data()].figures) {
            if (figure.indexNumber < 0)
                continue;
            const std::string size = "SELECT pg_relation_size('" + figure.name + "')";
            const std::int64_t before = bytes(size);
            db_.exec("REINDEX INDEX " + figure.name);
            gains[figure.name] = before - bytes(size);
        }
        const std::string size = std::string("SELECT pg_table_size('") + c.table + "')";
        const std::int64_t before = bytes(size);
        db_.exec(std::string("VACUUM FULL ") + c.table);
        gains[c.table] = before - bytes(size);
    }

    std::printf("%-12s %10s %10s %10s %8s %10s %8s\n", "object", "size", "gain", "measured",
                "error", "estimated", "error");
    for (std::size_t t = 0; t < kCases.size(); ++t) {
        ASSERT_EQ(measured[t].figures.size(), estimated[t].figures.size());
        for (std::size_t f = 0; f < measured[t].figures.size(); ++f) {
            const SpaceFigure& m = measured[t].figures[f];
            const SpaceFigure& e = estimated[t].figures[f];
            const std::string key = keyOf(measured[t], m);
            SCOPED_TRACE(key + ": " + spaceFigureJson(m) + " / " + spaceFigureJson(e));
            ASSERT_TRUE(gains.count(key));
            const auto gain = static_cast<double>(gains[key]);
            // A gain of nothing is foreseen within a few pages.
            const auto off = [&](const SpaceFigure& figure) {
                return static_cast<double>(figure.reclaimableBytes) - gain;
            };
            const auto percent = [&](const SpaceFigure& figure) {
                return gain > 0 ? 100.0 * off(figure) / gain : 0.0;
            };
            std::printf("%-12s %10lld %10lld %10lld %+7.1f%% %10lld %+7.1f%%\n", key.c_str(),
                        static_cast<long long>(m.sizeBytes), static_cast<long long>(gain),
                        static_cast<long long>(m.reclaimableBytes), percent(m),
                        static_cast<long long>(e.reclaimableBytes), percent(e));
            EXPECT_EQ(e.method, FigureMethod::Estimated);
            if (m.sizeBytes <= kOneMb)
                continue;
            ASSERT_GE(m.reclaimableBytes, 0);
            ASSERT_GE(e.reclaimableBytes, 0);
            const double slack = 64 * 1024;
            const double measureTolerance = m.method == FigureMethod::Estimated ? 0.5 : 0.25;
            EXPECT_LE(std::abs(off(m)), measureTolerance * gain + slack);
            EXPECT_LE(std::abs(off(e)), 0.5 * gain + slack);
        }
    }
    std::fflush(stdout);
}

} // namespace
} // namespace pg_test
