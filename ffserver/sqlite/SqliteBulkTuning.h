// How a rebuild or a pack sets up its SQLite connection for one large piece of work.
#pragma once

#include <cstdint>

namespace ffserver {

class SqliteConnection;

// The two kinds of bulk work; each has its own settings, since what pays differs.
enum class BulkWork { Rebuild, Pack };

// The settings a rebuild or a pack applies to the connection that does the work. The
// defaults (defaultBulkTuning) are the ones the engine benchmark showed to pay on a two-core
// machine; a setting that did not pay stays off but can be switched on to measure it again.
struct SqliteBulkTuning {
    // Helper threads SQLite's sorter may use beside the calling thread (PRAGMA threads).
    // -1: one per core that no other thread is running on when the task starts, leaving the
    // calling thread its own core; none on a busy machine.
    int workerThreads = 0;
    // The most memory one task's page cache may take (see the two settings below).
    std::int64_t memoryBudgetBytes = std::int64_t{256} << 20;
    // Keep changed pages in memory until the commit, up to the budget, instead of writing
    // them out early (PRAGMA cache_spill): each early write first syncs the journal.
    bool holdChangedPages = false;
    // Size the page cache to the table, up to the budget (PRAGMA cache_size). SQLite's
    // sorter takes its in-memory run size from this too.
    bool sizeCacheToWork = false;
    // The page cache when it is not sized to the work (PRAGMA cache_size); 0 keeps SQLite's
    // 2 MB. SQLite's sorter sorts runs of this size in memory (at least 250 pages), so a
    // smaller run can sort faster in the CPU's caches than a larger one.
    std::int64_t cacheBytes = 0;
    // Keep SQLite's temporary tables and indexes in memory (PRAGMA temp_store = MEMORY).
    bool tempInMemory = false;
    // Read the table through a memory map of up to this many bytes (PRAGMA mmap_size); 0 off.
    std::int64_t mmapBytes = 0;
};

// What the engine uses for `work` unless told otherwise.
SqliteBulkTuning defaultBulkTuning(BulkWork work);

// The settings in force for `work` in the whole process. Thread-safe; never blocks for long.
SqliteBulkTuning bulkTuning(BulkWork work);
// Replaces the settings for tasks of `work` that start from now on. Thread-safe.
void setBulkTuning(BulkWork work, const SqliteBulkTuning& tuning);

// The helper threads `tuning` asks for on this machine now. Resolving -1 samples the busy
// cores over about 1.5 ms and blocks that long; otherwise it never blocks.
int resolvedWorkerThreads(const SqliteBulkTuning& tuning);

// Applies the process's settings for `work` to `db`, sizing memory to its main database's
// pages. Call outside a transaction (temp_store cannot change inside one). Blocks briefly;
// returns the SQLite code of the first setting that failed, or SQLITE_OK. A failure leaves
// the connection usable, with SQLite's defaults for the settings not yet made.
int applyBulkTuning(SqliteConnection& db, BulkWork work);

} // namespace ffserver
