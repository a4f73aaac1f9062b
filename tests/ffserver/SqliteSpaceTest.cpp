// Space figures of a directory alias's table files: what they say of tables made to a known
// fill, and whether a pack and an index rebuild then give back what they predicted.
#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <random>
#include <sqlite3.h>

namespace ffserver {
namespace {

// A pack reports from the thread that watches its new file grow as well as from its own:
// what it records is guarded. Read `fractions` once the call that reports has returned.
class Progress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double fraction) override {
        std::lock_guard lock(mutex_);
        fractions.push_back(fraction);
    }
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return stop; }

    std::vector<double> fractions;
    std::atomic<bool> stop = false;

private:
    std::mutex mutex_;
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

// The bytes of the table's rows: the file (the table figure's size) less its indexes, the
// schema's page and the free pages.
std::int64_t rowBytes(const TableSpace& space, std::int64_t pageSize, std::int64_t freePages) {
    std::int64_t rows = space.figures[0].sizeBytes - pageSize - freePages * pageSize;
    for (std::size_t i = 1; i < space.figures.size(); ++i)
        rows -= space.figures[i].sizeBytes;
    return rows;
}

// The table's size is the whole file, and every page of it is counted once: the table's
// rows', its indexes', the schema's and the free ones (sampled figures: within `share` of
// the file).
void expectEveryPageCounted(const TableSpace& space, std::int64_t fileSize, std::int64_t pageSize,
                            std::int64_t freePages, double share = 0) {
    EXPECT_EQ(space.figures[0].sizeBytes, fileSize);
    const double rows = static_cast<double>(rowBytes(space, pageSize, freePages));
    EXPECT_GE(rows, -share * static_cast<double>(fileSize));
    EXPECT_LE(rows, static_cast<double>(fileSize));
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
    EXPECT_GE(table.freeBytes, freePages * pageSize + rowBytes(space, pageSize, freePages) / 3);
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
    // The schema's page and the table's empty root.
    EXPECT_EQ(empty.figures[0].sizeBytes, 2 * pragma("Empty", "page_size"));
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

// Tables made to a known fill in shapes that vary what the descents meet: rows in key
// order, rows in a scrambled order (interior pages of unlike fan-out), rows that spill into
// overflow pages, and rows deleted in runs (pages left from near full to near empty).
// Sampled, each figure is within 5 % of dbstat's size, within 10 % of its reclaimable
// bytes (or 1 % of the size, when there is next to nothing to give back) and within 50 ‰
// of its used share (the descents stop when the unused share's standard error is 4 % of
// it: with half a tree unused, 50 ‰ is about two and a half of them); the same file gives
// the same sampled figures every time.
TEST_F(SqliteSpaceTest, SampledFiguresComeCloseToEveryPageRead) {
    const struct {
        const char* table;
        const char* insert; // rows from k(v), v = 1 .. 20000
        const char* remove;
    } cases[] = {
        {"InOrder", "SELECT v, v % 1000, printf('%0100d', v) FROM k", "id % 3 = 0"},
        {"Scrambled", "SELECT v, v % 1000, printf('%0100d', v * 7919 % 20011) FROM k ORDER BY 3",
         "id % 5 < 2"},
        {"Spilled", "SELECT v, v % 1000, printf('%05000d', v) FROM k WHERE v <= 2000",
         "id % 2 = 0"},
        {"Runs", "SELECT v, v % 1000, printf('%0100d', v) FROM k", "id % 1000 < 700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        exec(c.table, "CREATE TABLE data (id INTEGER PRIMARY KEY, n INTEGER, t TEXT)");
        exec(c.table, "CREATE INDEX by_text ON data (t)");
        exec(c.table, "CREATE INDEX by_number ON data (n)");
        exec(c.table,
             std::string("WITH RECURSIVE k(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM k WHERE "
                         "v < 20000) INSERT INTO data SELECT * FROM (") +
                 c.insert + ")");
        exec(c.table, std::string("DELETE FROM data WHERE ") + c.remove);
        storage_.setSpaceSampling({std::numeric_limits<std::int64_t>::max(), {}});
        const TableSpace measured = measure(c.table);
        storage_.setSpaceSampling({0, {}});
        const TableSpace sampled = measure(c.table);
        ASSERT_EQ(sampled.figures.size(), measured.figures.size());
        for (std::size_t i = 0; i < sampled.figures.size(); ++i) {
            const SpaceFigure& exact = measured.figures[i];
            const SpaceFigure& near = sampled.figures[i];
            SCOPED_TRACE(exact.name.empty() ? "the table" : exact.name);
            EXPECT_EQ(exact.method, FigureMethod::Measured);
            EXPECT_EQ(near.method, FigureMethod::Sampled);
            EXPECT_EQ(near.name, exact.name);
            const auto size = static_cast<double>(exact.sizeBytes);
            EXPECT_NEAR(static_cast<double>(near.sizeBytes), size, 0.05 * size);
            EXPECT_NEAR(static_cast<double>(near.reclaimableBytes),
                        static_cast<double>(exact.reclaimableBytes),
                        std::max(0.1 * static_cast<double>(exact.reclaimableBytes), 0.01 * size));
            EXPECT_NEAR(near.usedPermille, exact.usedPermille, 50);
        }
        const auto tableSize = static_cast<double>(measured.figures[0].sizeBytes);
        EXPECT_NEAR(
            static_cast<double>(sampled.figures[0].freeBytes),
            static_cast<double>(measured.figures[0].freeBytes),
            std::max(0.1 * static_cast<double>(measured.figures[0].freeBytes), 0.01 * tableSize));
        const TableSpace again = measure(c.table);
        for (std::size_t i = 0; i < sampled.figures.size(); ++i) {
            EXPECT_EQ(again.figures[i].sizeBytes, sampled.figures[i].sizeBytes);
            EXPECT_EQ(again.figures[i].reclaimableBytes, sampled.figures[i].reclaimableBytes);
        }
    }
}

// A file in WAL mode may hold its latest pages in the log: its figures are read through
// SQLite (dbstat) whatever the sampling says, and count the rows only the log holds.
TEST_F(SqliteSpaceTest, AFileInWalModeIsReadThroughSqliteNotSampled) {
    makeTable("Logged", 20000);
    SqliteConnection writer(file("Logged").string(), true);
    ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
    // Written after the switch and never checkpointed: these pages are in the log alone.
    ASSERT_EQ(writer.exec("WITH RECURSIVE k(v) AS (SELECT 20001 UNION ALL SELECT v + 1 FROM k "
                          "WHERE v < 40000) INSERT INTO data SELECT v, v % 1000, "
                          "printf('%0100d', v) FROM k"),
              SQLITE_OK);
    const std::int64_t pages = pragma("Logged", "page_count");
    ASSERT_GT(pages * pragma("Logged", "page_size"), fileSize("Logged"));

    storage_.setSpaceSampling({0, {}});
    const TableSpace space = measure("Logged");
    ASSERT_EQ(space.figures.size(), 3u);
    for (const auto& figure : space.figures)
        EXPECT_EQ(figure.method, FigureMethod::Measured);
    // The table's size is the file as SQLite sees it, the log's pages included.
    EXPECT_EQ(space.figures[0].sizeBytes, pages * pragma("Logged", "page_size"));
}

// The file is outside input: a damaged b-tree page answers kCorruptTable with the page and
// what is wrong with it, never a read outside the page or a crash.
TEST_F(SqliteSpaceTest, ADamagedPageAnswersCorruptTableWithTheReason) {
    makeTable("Pristine", 20000);
    std::int64_t root = 0, indexRoot = 0;
    {
        SqliteConnection db(file("Pristine").string(), false);
        ASSERT_EQ(db.queryInt64("SELECT rootpage FROM sqlite_schema WHERE name = 'data'", root),
                  SQLITE_OK);
        ASSERT_EQ(
            db.queryInt64("SELECT rootpage FROM sqlite_schema WHERE name = 'by_text'", indexRoot),
            SQLITE_OK);
    }
    const auto pageNumber = [](std::int64_t number) {
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
            static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    };
    const std::int64_t pageSize = pragma("Pristine", "page_size");
    const std::int64_t pages = pragma("Pristine", "page_count");
    const auto damage = [&](const std::string& table, std::int64_t at,
                            const std::vector<std::uint8_t>& bytes) {
        if (!std::filesystem::exists(file(table)))
            std::filesystem::copy_file(file("Pristine"), file(table));
        std::fstream out(file(table), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(at);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    };
    const auto measureDamaged = [&](const std::string& table) {
        Progress progress;
        TableSpace space;
        const Status rc = storage_.measureSpace(table, {}, progress, space);
        EXPECT_TRUE(space.figures.empty());
        return rc;
    };
    storage_.setSpaceSampling({0, {}});
    // The data b-tree's root, an interior page, damaged in each field of its header.
    const struct {
        const char* table;
        std::int64_t offset;
        std::vector<std::uint8_t> bytes;
        const char* why;
    } cases[] = {
        {"Type", 0, {0x07}, "type 7 is no b-tree page's"},
        {"FirstFreeblock", 1, {0xff, 0xfe}, "freeblock at 65534"},
        {"CellCount", 3, {0xff, 0xff}, "65535 cells cannot fit"},
        {"ContentStart", 5, {0x00, 0x01}, "the cell content starts at 1"},
        {"RightChild", 8, {0x7f, 0xff, 0xff, 0xff}, "child pointer to page 2147483647"},
        {"CellPointer", 12, {0xff, 0xf0}, "cell 0 at 65520"},
        {"ChildOfAnotherKind", 8, pageNumber(indexRoot), "an index page inside a table's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        damage(c.table, (root - 1) * pageSize + c.offset, c.bytes);
        const Status rc = measureDamaged(c.table);
        EXPECT_EQ(rc.code(), kCorruptTable);
        EXPECT_NE(rc.reason().find(file(c.table).string() + ": page "), std::string::npos)
            << rc.reason();
        EXPECT_NE(rc.reason().find(c.why), std::string::npos) << rc.reason();
    }
    // A loop of child pointers: the root's one child (its cells dropped) points back at it.
    {
        std::ifstream in(file("Pristine"), std::ios::binary);
        std::vector<std::uint8_t> page(static_cast<std::size_t>(pageSize));
        in.seekg((root - 1) * pageSize);
        in.read(reinterpret_cast<char*>(page.data()), pageSize);
        const std::int64_t child =
            (std::int64_t{page[8]} << 24) | (page[9] << 16) | (page[10] << 8) | page[11];
        in.seekg((child - 1) * pageSize);
        ASSERT_EQ(in.get(), 5) << "the root's right child is an interior page";
        damage("Loop", (root - 1) * pageSize + 3, {0, 0});
        damage("Loop", (child - 1) * pageSize + 3, {0, 0});
        damage("Loop", (child - 1) * pageSize + 8, pageNumber(root));
        const Status rc = measureDamaged("Loop");
        EXPECT_EQ(rc.code(), kCorruptTable);
        EXPECT_NE(rc.reason().find("deeper than 20 pages"), std::string::npos) << rc.reason();
    }
    // Bytes thrown at random into the b-tree pages: the figures or kCorruptTable, no crash.
    std::mt19937 random(25);
    std::uniform_int_distribution<std::int64_t> where(pageSize, pages * pageSize - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 40; ++round) {
        const std::string table = "Random" + std::to_string(round);
        std::filesystem::copy_file(file("Pristine"), file(table));
        std::fstream out(file(table), std::ios::in | std::ios::out | std::ios::binary);
        for (int i = 0; i < 64; ++i) {
            out.seekp(where(random));
            out.put(static_cast<char>(byte(random)));
        }
        out.close();
        Progress progress;
        TableSpace space;
        const Status rc = storage_.measureSpace(table, {}, progress, space);
        EXPECT_TRUE(rc.code() == kOk || rc.code() == kCorruptTable) << table << ": " << rc;
    }
}

} // namespace
} // namespace ffserver
