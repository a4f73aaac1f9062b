// Space figures of a directory alias's table files: what they say of tables made to a known
// fill, and whether a pack and an index rebuild then give back what they predicted.
#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>

namespace ffserver {
namespace {

class Progress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double fraction) override { fractions.push_back(fraction); }
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return stop; }

    std::vector<double> fractions;
    bool stop = false;
};

class SqliteSpaceTest : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& table) const {
        return SqliteStorage::tableFile({dir_.path(), table});
    }

    void exec(const std::string& table, const std::string& sql) {
        SqliteConnection db(file(table).string(), true, true);
        ASSERT_EQ(db.exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.handle());
    }

    std::int64_t pragma(const std::string& table, const std::string& name) {
        SqliteConnection db(file(table).string(), false);
        std::int64_t value = -1;
        EXPECT_EQ(db.queryInt64("PRAGMA main." + name, value), SQLITE_OK);
        return value;
    }

    std::int64_t fileSize(const std::string& table) {
        return static_cast<std::int64_t>(std::filesystem::file_size(file(table)));
    }

    // `rows` rows of 100-byte texts written in key order, with an index on the text and one
    // on a small number (unless `indexed` is false).
    void makeTable(const std::string& table, int rows, bool indexed = true) {
        exec(table, "CREATE TABLE data (id INTEGER PRIMARY KEY, n INTEGER, t TEXT)");
        exec(table, "WITH RECURSIVE k(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM k WHERE v < " +
                        std::to_string(rows) +
                        ") INSERT INTO data SELECT v, v % 1000, printf('%0100d', v) FROM k "
                        "WHERE v <= " +
                        std::to_string(rows));
        if (indexed) {
            exec(table, "CREATE INDEX by_text ON data (t)");
            exec(table, "CREATE INDEX by_number ON data (n)");
        }
    }

    TableSpace measure(const std::string& table, const SpaceScope& scope = {}) {
        Progress progress;
        TableSpace space;
        const Status rc = storage_.measureSpace(table, scope, progress, space);
        EXPECT_EQ(rc.code(), kOk) << rc.reason();
        EXPECT_EQ(space.table, table);
        if (!progress.fractions.empty()) {
            EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
        }
        return space;
    }

    testing_support::TempDir dir_;
    SqliteStorage storage_{dir_.path()};
};

// Every page of the file is counted once: the table's, its indexes', the schema's and the
// free ones (sampled figures: within `share` of the file).
void expectEveryPageCounted(const TableSpace& space, std::int64_t fileSize, std::int64_t pageSize,
                            std::int64_t freePages, double share = 0) {
    std::int64_t counted = pageSize + freePages * pageSize; // the schema's page, the free ones
    for (const auto& figure : space.figures)
        counted += figure.sizeBytes;
    EXPECT_NEAR(static_cast<double>(counted), static_cast<double>(fileSize),
                share * static_cast<double>(fileSize));
}

// The two ways of reading a b-tree: whole through dbstat, and sampled by random descents
// (forced here on every tree, however small). What is exact one way is within `slack` of
// the file or of the figure the other way.
struct Way {
    const char* name;
    SpaceSampling sampling;
    FigureMethod method;
    double slack;
};

const Way kWays[] = {
    {"Measured", {std::numeric_limits<std::int64_t>::max(), {}}, FigureMethod::Measured, 0},
    {"Sampled", {0, {}}, FigureMethod::Sampled, 0.03},
};

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

class SqliteSpaceWays : public SqliteSpaceTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override { storage_.setSpaceSampling(GetParam().sampling); }
};

INSTANTIATE_TEST_SUITE_P(BothWays, SqliteSpaceWays, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SqliteSpaceWays, FiguresOfAHalfEmptiedTableForeseeWhatPackAndRebuildGiveBack) {
    const Way& way = GetParam();
    makeTable("Known", 20000);
    // Every second row gone (half of each page left unused) and the last quarter (whole pages
    // made free pages).
    exec("Known", "DELETE FROM data WHERE id % 2 = 0 OR id > 15000");
    const std::int64_t pageSize = pragma("Known", "page_size");
    const std::int64_t freePages = pragma("Known", "freelist_count");
    ASSERT_GT(freePages, 0);
    const auto before = std::chrono::system_clock::now();

    const TableSpace space = measure("Known");
    ASSERT_EQ(space.figures.size(), 3u);
    EXPECT_EQ(space.note, "");
    const SpaceFigure& table = space.figures[0];
    EXPECT_EQ(table.indexNumber, -1);
    EXPECT_EQ(table.name, "");
    EXPECT_EQ(table.method, way.method);
    EXPECT_GE(
        table.measuredUnixMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() -
            1000);
    EXPECT_EQ(table.deadBytes, 0);
    EXPECT_NEAR(table.usedPermille, 500, 60);
    EXPECT_GE(table.freeBytes, freePages * pageSize + table.sizeBytes / 3);
    // Indexes in creation order, numbered as the dictionary numbers them. The text index
    // lost every second entry of its pages and whole pages at its end (now free pages); the
    // number index, in another order, lost five of every eight entries of each page.
    const struct {
        const char* name;
        double used;
    } indexes[] = {{"by_text", 0.5}, {"by_number", 0.375}};
    for (std::int32_t i = 1; i <= 2; ++i) {
        const SpaceFigure& index = space.figures[static_cast<std::size_t>(i)];
        const double used = indexes[i - 1].used;
        SCOPED_TRACE(indexes[i - 1].name);
        EXPECT_EQ(index.indexNumber, i);
        EXPECT_EQ(index.name, indexes[i - 1].name);
        EXPECT_EQ(index.method, way.method);
        EXPECT_NEAR(index.usedPermille, used * 1000, 60);
        EXPECT_NEAR(static_cast<double>(index.reclaimableBytes),
                    static_cast<double>(index.sizeBytes) * (1 - used),
                    static_cast<double>(index.sizeBytes) * 0.1);
    }
    expectEveryPageCounted(space, fileSize("Known"), pageSize, freePages, way.slack);

    // A rebuilt index shrinks by what its figure foresaw; its pages become free pages.
    Progress progress;
    ASSERT_EQ(storage_.rebuildIndex("Known", 1, "by_text", progress).code(), kOk);
    const TableSpace rebuilt = measure("Known", {false, false, "by_text"});
    ASSERT_EQ(rebuilt.figures.size(), 1u);
    const std::int64_t shrunk = space.figures[1].sizeBytes - rebuilt.figures[0].sizeBytes;
    EXPECT_NEAR(static_cast<double>(shrunk), static_cast<double>(space.figures[1].reclaimableBytes),
                static_cast<double>(space.figures[1].reclaimableBytes) * 0.05 + 2.0 * pageSize);
    EXPECT_LE(rebuilt.figures[0].reclaimableBytes,
              way.slack * static_cast<double>(rebuilt.figures[0].sizeBytes));
    EXPECT_GT(rebuilt.figures[0].usedPermille, 940);

    // The pack gives back what the table's figure said (its indexes' share and the free
    // pages included), and leaves next to nothing to give back.
    const TableSpace ready = measure("Known");
    const std::int64_t sizeBefore = fileSize("Known");
    PackOutcome outcome;
    ASSERT_EQ(storage_.pack("Known", {}, progress, outcome).code(), kOk);
    const std::int64_t gained = sizeBefore - fileSize("Known");
    EXPECT_NEAR(static_cast<double>(ready.figures[0].reclaimableBytes), static_cast<double>(gained),
                static_cast<double>(gained) * 0.05);
    const TableSpace packed = measure("Known");
    EXPECT_LE(packed.figures[0].reclaimableBytes,
              way.slack * static_cast<double>(packed.figures[0].sizeBytes));
    EXPECT_GT(packed.figures[0].usedPermille, 940);
    expectEveryPageCounted(packed, fileSize("Known"), pageSize, 0, way.slack);
}

TEST_F(SqliteSpaceTest, EmptyTablesAndTablesWithoutIndexesHaveOneFigureAndNothingToGive) {
    makeTable("Empty", 0, false);
    makeTable("Plain", 3000, false);
    const TableSpace empty = measure("Empty");
    ASSERT_EQ(empty.figures.size(), 1u);
    EXPECT_EQ(empty.figures[0].sizeBytes, pragma("Empty", "page_size"));
    EXPECT_EQ(empty.figures[0].reclaimableBytes, 0);
    const TableSpace plain = measure("Plain");
    ASSERT_EQ(plain.figures.size(), 1u);
    EXPECT_EQ(plain.figures[0].reclaimableBytes, 0);
    EXPECT_GT(plain.figures[0].usedPermille, 940);
}

TEST_F(SqliteSpaceTest, AStopRequestEndsTheMeasureEarly) {
    makeTable("Large", 20000);
    Progress progress;
    progress.stop = true;
    TableSpace space;
    EXPECT_EQ(storage_.measureSpace("Large", {}, progress, space).code(), kServerShuttingDown);
    EXPECT_TRUE(space.figures.empty());
}

} // namespace
} // namespace ffserver
