// The bulk-work settings: each reaches SQLite as asked (SQLite ignores a pragma it does not
// know, so a misspelt one would fail silently), and rebuilds and packs stay sound under each.
#include "ffserver/sqlite/SqliteBulkTuning.h"

#include "EngineFixture.h"
#include "ffserver/sqlite/SqliteConnection.h"

#include <sqlite3.h>

namespace ffserver::test {

namespace {

namespace fs = std::filesystem;

class SqliteBulkTuningTest : public EngineFixture {
protected:
    void TearDown() override {
        setBulkTuning(BulkWork::Rebuild, defaultBulkTuning(BulkWork::Rebuild));
        setBulkTuning(BulkWork::Pack, defaultBulkTuning(BulkWork::Pack));
        EngineFixture::TearDown();
    }
    static std::int64_t pragma(SqliteConnection& db, const std::string& name) {
        std::int64_t value = -12345;
        EXPECT_EQ(db.queryInt64("PRAGMA " + name, value), SQLITE_OK) << name;
        return value;
    }
};

SqliteBulkTuning plain() {
    SqliteBulkTuning tuning;
    tuning.workerThreads = 0;
    return tuning;
}

} // namespace

TEST_F(SqliteBulkTuningTest, EverySettingReachesSqlite) {
    const fs::path file = tableFile("Orders");
    std::int64_t filePages = 0;
    {
        SqliteConnection probe(file.string(), false);
        ASSERT_EQ(probe.queryInt64("PRAGMA page_count", filePages), SQLITE_OK);
    }
    SqliteBulkTuning threads = plain(), held = plain(), sized = plain(), memory = plain(),
                     mapped = plain(), small = plain(), smallCache = plain(), sizedWins = plain();
    threads.workerThreads = 3;
    held.holdChangedPages = true;
    sized.sizeCacheToWork = true;
    memory.tempInMemory = true;
    mapped.mmapBytes = 1 << 24;
    smallCache.cacheBytes = 1 << 20;
    // Sizing to the work overrides a fixed cache.
    sizedWins.sizeCacheToWork = true;
    sizedWins.cacheBytes = 1 << 20;
    // A budget below SQLite's own 2 MB cache never shrinks it.
    small.holdChangedPages = true;
    small.memoryBudgetBytes = 4096;
    const struct {
        const char* what;
        SqliteBulkTuning tuning;
        // spillPages -1: SQLite's own figure (which follows the cache size)
        std::int64_t threads, spillPages, cacheKiB, tempStore, mmap;
    } cases[] = {
        {"defaults of SQLite", plain(), 0, -1, -2000, 0, 0},
        {"worker threads", threads, 3, -1, -2000, 0, 0},
        {"changed pages held", held, 0, std::max<std::int64_t>(filePages, 512), -2000, 0, 0},
        {"cache sized", sized, 0, -1, -std::max<std::int64_t>(filePages * 4, 2048), 0, 0},
        {"temp in memory", memory, 0, -1, -2000, 2, 0},
        {"file map", mapped, 0, -1, -2000, 0, 1 << 24},
        {"small cache", smallCache, 0, -1, -1024, 0, 0},
        {"sized beats fixed", sizedWins, 0, -1, -std::max<std::int64_t>(filePages * 4, 2048), 0, 0},
        {"tiny budget", small, 0, 512, -2000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const BulkWork work : {BulkWork::Rebuild, BulkWork::Pack}) {
            setBulkTuning(work, c.tuning);
            SqliteConnection db(file.string(), true);
            ASSERT_EQ(db.openCode(), SQLITE_OK);
            ASSERT_EQ(applyBulkTuning(db, work), SQLITE_OK);
            EXPECT_EQ(pragma(db, "threads"), c.threads);
            if (c.spillPages >= 0)
                EXPECT_EQ(pragma(db, "cache_spill"), c.spillPages);
            else
                EXPECT_GT(pragma(db, "cache_spill"), 0) << "spilling switched off";
            EXPECT_EQ(pragma(db, "cache_size"), c.cacheKiB);
            EXPECT_EQ(pragma(db, "temp_store"), c.tempStore);
            EXPECT_EQ(pragma(db, "mmap_size"), c.mmap);
        }
    }
}

TEST_F(SqliteBulkTuningTest, RebuildsAndPacksStaySoundUnderEverySetting) {
    SqliteBulkTuning everything = defaultBulkTuning(BulkWork::Rebuild);
    everything.sizeCacheToWork = true;
    everything.tempInMemory = true;
    everything.holdChangedPages = true;
    SqliteBulkTuning tinyBudget = everything;
    tinyBudget.memoryBudgetBytes = 1;
    const fs::path file = tableFile("Orders");
    const std::int64_t rows = countRows(file);
    for (const auto& tuning : {plain(), everything, tinyBudget}) {
        setBulkTuning(BulkWork::Rebuild, tuning);
        setBulkTuning(BulkWork::Pack, tuning);
        for (const int index : {1, 2, -1}) {
            TaskId task = -1;
            ASSERT_EQ(index < 0
                          ? engine_->startPack(client_, database_, "Orders", task)
                          : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                      kOk);
            std::vector<std::int32_t> percents;
            ASSERT_EQ(runToEnd(task, &percents), kOk) << "task " << index;
            EXPECT_EQ(percents.back(), 100);
            EXPECT_EQ(countRows(file), rows);
            EXPECT_EQ(integrity(file), "ok");
        }
    }
    // A pack leaves nothing of its own beside the table.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().string().find("Orders.ffdb."), std::string::npos) << entry.path();
}

} // namespace ffserver::test
