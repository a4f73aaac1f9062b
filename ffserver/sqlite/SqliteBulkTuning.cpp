// The pragmas a rebuild or a pack sets before its bulk work.
#include "ffserver/sqlite/SqliteBulkTuning.h"

#include "ffserver/sqlite/SqliteConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <thread>

namespace ffserver {

namespace {

std::mutex tuningMutex;

// The settings in force, made on first use (whatever the order of static initialisation).
SqliteBulkTuning& current(BulkWork work) {
    static SqliteBulkTuning rebuild = defaultBulkTuning(BulkWork::Rebuild);
    static SqliteBulkTuning pack = defaultBulkTuning(BulkWork::Pack);
    return work == BulkWork::Rebuild ? rebuild : pack;
}

// SQLite's own default page cache (2 MB): never size memory below this.
constexpr std::int64_t kDefaultCacheBytes = std::int64_t{2} << 20;
// SQLite's own limit on sorter helper threads.
constexpr int kMaxWorkerThreads = 8;
// How the busy cores are sampled when a task starts: about 1.5 ms in all.
constexpr int kLoadSamples = 4;
constexpr auto kLoadSamplePause = std::chrono::microseconds(500);

} // namespace

SqliteBulkTuning defaultBulkTuning(BulkWork work) {
    SqliteBulkTuning tuning;
    // A pack copies b-trees in order and sorts nothing, so helper threads have no work there;
    // mapped reads save a rebuild's copy of every table page but gained a pack nothing.
    tuning.workerThreads = work == BulkWork::Rebuild ? -1 : 0;
    tuning.mmapBytes = work == BulkWork::Rebuild ? std::int64_t{1} << 30 : 0;
    // A rebuild sorts its keys in runs the size of the page cache: 1 MB runs stay in the CPU's
    // caches and sort with less CPU than SQLite's 2 MB. A smaller cache alone would write
    // changed pages out early more often, each time syncing the journal first; holding them
    // to the commit leaves the journal's and the table's own syncs only.
    tuning.cacheBytes = work == BulkWork::Rebuild ? std::int64_t{1} << 20 : 0;
    tuning.holdChangedPages = work == BulkWork::Rebuild;
    // Measured and left off: sizing the cache to the table (the sorter's runs grow with it
    // and miss the CPU's caches: twice the CPU), and temp_store = MEMORY (the sorter then
    // keeps its spilled runs in fresh memory too: twice the CPU).
    return tuning;
}

SqliteBulkTuning bulkTuning(BulkWork work) {
    std::lock_guard lock(tuningMutex);
    return current(work);
}

void setBulkTuning(BulkWork work, const SqliteBulkTuning& tuning) {
    std::lock_guard lock(tuningMutex);
    current(work) = tuning;
}

namespace {

// The threads of the whole machine that are runnable at this moment, the caller's included
// (the fourth field of /proc/loadavg); -1 when it cannot be read.
int runnableThreadsNow() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (!file)
        return -1;
    double averages[3] = {0, 0, 0};
    int runnable = -1;
    if (std::fscanf(file, "%lf %lf %lf %d/", &averages[0], &averages[1], &averages[2], &runnable) !=
        4)
        runnable = -1;
    std::fclose(file);
    return runnable;
}

// The fewest threads runnable over a few samples a moment apart. A thread that runs only for
// an instant holds no core: the client that just asked for this task and is about to wait on
// it, a poll being answered. Counting those took the helper from most tasks.
int sustainedRunnableThreads() {
    int fewest = -1;
    for (int sample = 0; sample < kLoadSamples; ++sample) {
        if (sample > 0)
            std::this_thread::sleep_for(kLoadSamplePause);
        const int now = runnableThreadsNow();
        if (now < 0)
            return -1;
        fewest = fewest < 0 ? now : std::min(fewest, now);
    }
    return fewest;
}

} // namespace

int resolvedWorkerThreads(const SqliteBulkTuning& tuning) {
    if (tuning.workerThreads >= 0)
        return tuning.workerThreads;
    // A helper only pays on a core nobody else is using: on a busy machine it competes with
    // the calling thread and the sort gets slower. What runs now tells the busy cores; the
    // load average would not do, since it counts this task's own thread and the previous
    // task's helpers for a minute after they end, and so takes the helper from every task
    // that follows another.
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    double busy = sustainedRunnableThreads();
    if (busy < 1) {
        double load[1] = {0};
        busy = ::getloadavg(load, 1) == 1 ? load[0] : 0;
    }
    const int idle = static_cast<int>(static_cast<double>(cores) - busy);
    return std::clamp(idle, 0, std::min(cores - 1, kMaxWorkerThreads));
}

int applyBulkTuning(SqliteConnection& db, BulkWork work) {
    const SqliteBulkTuning tuning = bulkTuning(work);
    int rc = db.exec("PRAGMA threads = " + std::to_string(resolvedWorkerThreads(tuning)));
    if (rc != SQLITE_OK)
        return rc;
    if (tuning.holdChangedPages || tuning.sizeCacheToWork) {
        std::int64_t pages = 0, pageSize = 0;
        if ((rc = db.queryInt64("PRAGMA main.page_count", pages)) != SQLITE_OK ||
            (rc = db.queryInt64("PRAGMA main.page_size", pageSize)) != SQLITE_OK)
            return rc;
        pageSize = std::max<std::int64_t>(pageSize, 512);
        const std::int64_t bytes =
            std::clamp(pages * pageSize, kDefaultCacheBytes,
                       std::max(kDefaultCacheBytes, tuning.memoryBudgetBytes));
        // A negative cache_size is in KiB; cache_spill counts pages.
        if (tuning.sizeCacheToWork &&
            (rc = db.exec("PRAGMA main.cache_size = -" + std::to_string(bytes >> 10))) != SQLITE_OK)
            return rc;
        // SQLite also reads the page count as an on/off flag, taking it modulo 256 (so 512
        // would switch spilling off altogether): switch it back on after setting the size.
        if (tuning.holdChangedPages &&
            ((rc = db.exec("PRAGMA main.cache_spill = " + std::to_string(bytes / pageSize))) !=
                 SQLITE_OK ||
             (rc = db.exec("PRAGMA cache_spill = ON")) != SQLITE_OK))
            return rc;
    }
    if (!tuning.sizeCacheToWork && tuning.cacheBytes > 0 &&
        (rc = db.exec("PRAGMA main.cache_size = -" +
                      std::to_string(std::max<std::int64_t>(tuning.cacheBytes >> 10, 1)))) !=
            SQLITE_OK)
        return rc;
    if (tuning.tempInMemory && (rc = db.exec("PRAGMA temp_store = MEMORY")) != SQLITE_OK)
        return rc;
    if (tuning.mmapBytes > 0 &&
        (rc = db.exec("PRAGMA main.mmap_size = " + std::to_string(tuning.mmapBytes))) != SQLITE_OK)
        return rc;
    return SQLITE_OK;
}

} // namespace ffserver
