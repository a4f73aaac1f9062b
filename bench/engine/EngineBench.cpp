// Times the engine's rebuild and pack tasks against the sqlite3 shell's REINDEX and VACUUM on
// copies of the same file in the same run, and prints the ratios:
//  1. each bulk-work setting on its own (sorter worker threads, changed pages held to the
//     commit, cache sized to the work, temporary storage in memory, memory-mapped reads, a
//     small cache and so small sorter runs)
//     against SQLite's defaults, then the settings the engine keeps against the shell, with
//     and without the worker threads the engine used;
//  2. pack against VACUUM in five repeats, with their spread;
//  3. cost growth from 250,000 to 4,000,000 rows, with the engine's peak memory;
//  4. the fixed cost of one task on a 10-row table, with the fsyncs it makes;
//  and the cost of one status query and of polling without pause.
// Usage: engine_bench [--quick]   (--quick: 100,000 rows and no 4,000,000-row case)
// ENGINE_BENCH_ONLY=fixed, shell or growth runs only that part; rebuild runs the shell part's
// rebuilds alone.
#include "bench/common/Goal.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "ffserver/sqlite/SqliteBulkTuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<long> syncCalls{0};
} // namespace

// Every fsync and fdatasync of this process passes through here, SQLite's included (it is a
// shared library, so its calls bind to these definitions): the count is of real calls.
extern "C" int fsync(int fd) {
    syncCalls.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    syncCalls.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace fs = std::filesystem;
using namespace ffserver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;        // each figure is the median of this many runs
constexpr int kSettingRounds = 5; // and each setting's, whose effects are smaller than noise
constexpr int kPackRepeats = 5;   // the pack goal holds in every one of these
constexpr int kIndexes = 4;       // indexes of the demo's Orders table
const char* const kOneIndex = "Orders_CustomerNo";

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time of this process so far, every thread's, in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `sql` in the sqlite3 shell on `file`, its output discarded.
void shell(const fs::path& file, const std::string& sql) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDOUT_FILENO);
        ::execlp("sqlite3", "sqlite3", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("sqlite3 shell failed on: " + sql);
}

std::string withThreads(int threads, const std::string& sql) {
    return threads > 0 ? "PRAGMA threads = " + std::to_string(threads) + "; " + sql : sql;
}

std::string reindexEach() {
    std::string sql;
    for (const char* name :
         {"Orders_CustomerNo", "Orders_OrderDate", "Orders_Index3", "Orders_Reference"})
        sql += "REINDEX \"" + std::string(name) + "\"; ";
    return sql;
}

class Client {
public:
    explicit Client(const fs::path& directory)
        : engine_(configFor(directory), builtInEngineOptions()) {
        client_ = engine_.connectClient("bench");
        if (engine_.openDatabase(client_, "Bench", database_) != kOk)
            throw std::runtime_error("cannot open the bench alias");
    }
    // Starts a task and polls it to its end the way the tool does: back to back, long poll.
    void run(const std::string& table, int index, std::int32_t waitMs = 50) {
        TaskId task = -1;
        const auto rc = index < 0
                            ? engine_.startPack(client_, database_, table, task)
                            : engine_.startRebuildIndex(client_, database_, table, index, task);
        if (rc != kOk)
            throw std::runtime_error("start failed: " + resultText(rc));
        RebuildStatus status;
        ResultCode code;
        do
            code = engine_.taskStatus(task, waitMs, status);
        while (code == kOk && !status.finished);
        if (code != kOk || status.resultCode != kOk)
            throw std::runtime_error("task failed: " +
                                     resultText(code != kOk ? code : status.resultCode));
        last_ = task;
    }
    void rebuildAll(const std::string& table) {
        for (int index = 1; index <= kIndexes; ++index)
            run(table, index);
    }
    Engine& engine() { return engine_; }
    TaskId lastTask() const { return last_; }

private:
    static ServerConfig configFor(const fs::path& directory) {
        ServerConfig config;
        config.aliases = {{"Bench", directory}};
        return config;
    }
    Engine engine_;
    ClientId client_ = 0;
    DatabaseHandle database_ = 0;
    TaskId last_ = -1;
};

void report(const std::string& what, double ours, double baseline, double goal,
            const char* against = "sqlite3") {
    std::printf("%-46s ours %7.3f s  %s %7.3f s  ratio %.2fx  %s\n", what.c_str(), ours, against,
                baseline, ours / baseline, bench::GoalAtMost(ours / baseline, goal).c_str());
    std::fflush(stdout);
}

// The process's peak resident memory since the last resetPeakMemory(), in bytes.
std::int64_t peakMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Variant {
    const char* name;
    SqliteBulkTuning rebuild, pack;
};

SqliteBulkTuning withoutHelpers(SqliteBulkTuning tuning) {
    tuning.workerThreads = 0;
    return tuning;
}

// SQLite's defaults, then each setting on its own, then what the engine keeps by default.
std::vector<Variant> variants() {
    SqliteBulkTuning none;
    none.workerThreads = 0;
    auto with = [&](const std::function<void(SqliteBulkTuning&)>& change) {
        SqliteBulkTuning tuning = none;
        change(tuning);
        return Variant{"", tuning, tuning};
    };
    std::vector<Variant> all = {
        {"SQLite defaults", none, none},
        with([](SqliteBulkTuning& t) {
            // One per core beside the calling thread's, whatever the load: the setting itself.
            t.workerThreads =
                std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
        }),
        with([](SqliteBulkTuning& t) { t.holdChangedPages = true; }),
        with([](SqliteBulkTuning& t) { t.sizeCacheToWork = true; }),
        with([](SqliteBulkTuning& t) { t.tempInMemory = true; }),
        with([](SqliteBulkTuning& t) { t.mmapBytes = std::int64_t{1} << 30; }),
        with([](SqliteBulkTuning& t) { t.cacheBytes = std::int64_t{1} << 20; }),
        // What the helper threads add to the other kept settings, on this machine's load.
        {"engine defaults, no worker threads", withoutHelpers(defaultBulkTuning(BulkWork::Rebuild)),
         defaultBulkTuning(BulkWork::Pack)},
        {"engine defaults (kept settings)", defaultBulkTuning(BulkWork::Rebuild),
         defaultBulkTuning(BulkWork::Pack)}};
    all[1].name = "worker threads only";
    all[2].name = "changed pages held to commit only";
    all[3].name = "cache_size sized to the work only";
    all[4].name = "temp_store = MEMORY only";
    all[5].name = "mmap_size = 1 GB only";
    all[6].name = "cache_size = 1 MB only";
    return all;
}

void useTuning(const Variant& variant) {
    setBulkTuning(BulkWork::Rebuild, variant.rebuild);
    setBulkTuning(BulkWork::Pack, variant.pack);
}

// Times `work` under each variant, interleaved round by round so load hits all alike, and
// prints each against SQLite's defaults: a setting is worth keeping at <= 0.95x.
void compareSettings(const char* what, const std::function<void()>& prepare,
                     const std::function<void()>& work) {
    const auto all = variants();
    // Wall time, and beside it the process's CPU time and fsyncs: on a shared machine the
    // wall time of one setting swings with the others' load, these two much less.
    std::vector<std::vector<double>> times(all.size()), cpu(all.size()), syncs(all.size());
    for (int round = 0; round < kSettingRounds; ++round)
        for (std::size_t step = 0; step < all.size(); ++step) {
            // Each round starts with another variant, so none is always first after a pause.
            const std::size_t v = (step + static_cast<std::size_t>(round)) % all.size();
            useTuning(all[v]);
            prepare();
            const double cpuBefore = cpuSeconds();
            const long syncsBefore = syncCalls.load();
            times[v].push_back(seconds(work));
            cpu[v].push_back(cpuSeconds() - cpuBefore);
            syncs[v].push_back(static_cast<double>(syncCalls.load() - syncsBefore));
        }
    useTuning(all.back());
    const double base = median(times[0]);
    std::printf("%s, median of %d (SQLite defaults: cpu %.3f s, %.0f fsyncs):\n", what,
                kSettingRounds, median(cpu[0]), median(syncs[0]));
    for (std::size_t v = 1; v < all.size(); ++v) {
        report(std::string("  ") + all[v].name, median(times[v]), base, 0.95, "defaults");
        std::printf("  %-44s cpu %.3f s (%.2fx), %.0f fsyncs\n", "", median(cpu[v]),
                    median(cpu[v]) / median(cpu[0]), median(syncs[v]));
    }
}

struct Sizes {
    std::int64_t main = 1000000;
    std::vector<std::int64_t> growth = {250000, 1000000, 4000000};
};

// Writes the Orders table of `rows` rows into `folder`; with `deleteShare`, deletes that
// share of rows spread over the table after the indexes exist, as a user's deletes do.
fs::path writeOrders(const fs::path& folder, std::int64_t rows, bool deleteSome) {
    DemoOptions options;
    options.tables = 1;
    options.rows = rows;
    options.deletedFraction = 0;
    writeDemoAlias(folder, options);
    const fs::path file = folder / "Orders.ffdb";
    if (deleteSome)
        shell(file, "DELETE FROM \"data\" WHERE rowid % 10 < 3");
    return file;
}

// Copies a table and waits for the copy to reach the disk, so that writing it back does not
// run into the next timed task.
void copyFile(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::sync();
}

// Goals 1 and 2 on the main table: settings, then the engine's defaults against the shell.
// Without `packToo` only the rebuilds.
void againstShell(const fs::path& dir, std::int64_t rows, bool packToo) {
    const fs::path source = dir / "source", ours = dir / "ours", theirs = dir / "theirs";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    std::printf("writing a %lld-row table with %d indexes...\n", static_cast<long long>(rows),
                kIndexes);
    std::fflush(stdout);
    const fs::path original = writeOrders(source, rows, false);
    const fs::path oursFile = ours / "Orders.ffdb", theirsFile = theirs / "Orders.ffdb";
    copyFile(original, oursFile);
    copyFile(original, theirsFile);
    Client client(ours);

    compareSettings(
        "rebuild one index, each setting", [&] { copyFile(original, oursFile); },
        [&] { client.run("Orders", 1); });

    std::vector<double> oneOurs, oneShell, oneShellThreads, allOurs, allShell, allShellThreads;
    int threads = 0;
    for (int round = 0; round < kRounds; ++round) {
        // What the engine's tasks of this round will use: it follows the machine's load.
        threads = resolvedWorkerThreads(defaultBulkTuning(BulkWork::Rebuild));
        const std::string one = "REINDEX \"" + std::string(kOneIndex) + "\"";
        // Each run starts from a fresh copy: repeated rebuilds scatter an index's pages over
        // the file, and the side that rebuilt more often would pay for it.
        const auto fresh = [&](const fs::path& file, const std::function<void()>& work) {
            copyFile(original, file);
            return seconds(work);
        };
        const std::vector<std::function<void()>> jobs = {
            [&] { oneShell.push_back(fresh(theirsFile, [&] { shell(theirsFile, one); })); },
            [&] {
                oneShellThreads.push_back(
                    fresh(theirsFile, [&] { shell(theirsFile, withThreads(threads, one)); }));
            },
            [&] { oneOurs.push_back(fresh(oursFile, [&] { client.run("Orders", 1); })); },
            [&] {
                allShell.push_back(fresh(theirsFile, [&] { shell(theirsFile, reindexEach()); }));
            },
            [&] {
                allShellThreads.push_back(fresh(
                    theirsFile, [&] { shell(theirsFile, withThreads(threads, reindexEach())); }));
            },
            [&] { allOurs.push_back(fresh(oursFile, [&] { client.rebuildAll("Orders"); })); }};
        // Each round starts at another job, so that no side always follows the same one.
        for (std::size_t step = 0; step < jobs.size(); ++step)
            jobs[(step + static_cast<std::size_t>(round) * 2) % jobs.size()]();
    }
    const std::string sameThreads = " vs shell, same threads (" + std::to_string(threads) + ")";
    report("rebuild one index", median(oneOurs), median(oneShell), 0.8);
    report("rebuild one index" + sameThreads, median(oneOurs), median(oneShellThreads), 1.0);
    report("rebuild all 4 indexes", median(allOurs), median(allShell), 0.8);
    report("rebuild all 4" + sameThreads, median(allOurs), median(allShellThreads), 1.0);
    if (!packToo) {
        fs::remove_all(source);
        fs::remove_all(ours);
        fs::remove_all(theirs);
        return;
    }

    // What the long poll saves: the same rebuild polled with no wait at the server.
    std::vector<double> busyPoll, longPoll;
    for (int round = 0; round < kRounds; ++round) {
        busyPoll.push_back(seconds([&] { client.run("Orders", 1, 0); }));
        longPoll.push_back(seconds([&] { client.run("Orders", 1, 50); }));
    }
    report("rebuild polled without pause (in process)", median(busyPoll), median(longPoll), 1.03,
           "50 ms long poll");

    // Pack: 30 % of the rows deleted, spread over the table.
    shell(original, "DELETE FROM \"data\" WHERE rowid % 10 < 3");
    compareSettings(
        "pack after 30 % deleted, each setting", [&] { copyFile(original, oursFile); },
        [&] { client.run("Orders", -1); });
    std::vector<double> ratios;
    double oursSum = 0, shellSum = 0;
    for (int repeat = 0; repeat < kPackRepeats; ++repeat) {
        copyFile(original, oursFile);
        copyFile(original, theirsFile);
        const double theirTime = seconds([&] { shell(theirsFile, "VACUUM"); });
        const double ourTime = seconds([&] { client.run("Orders", -1); });
        ratios.push_back(ourTime / theirTime);
        oursSum += ourTime;
        shellSum += theirTime;
    }
    std::printf("pack after 30 %% deleted, %d repeats: ratios", kPackRepeats);
    for (const double ratio : ratios)
        std::printf(" %.2f", ratio);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("\n  spread %.2f-%.2fx (ours %.3f s, sqlite3 %.3f s on average)  worst %s\n", *low,
                *high, oursSum / kPackRepeats, shellSum / kPackRepeats,
                bench::GoalAtMost(*high, 0.6).c_str());
    std::printf("  (file %.1f MB before, %.1f MB after)\n",
                static_cast<double>(fs::file_size(original)) / 1e6,
                static_cast<double>(fs::file_size(oursFile)) / 1e6);

    // One status query in process, on a finished task: the floor of every poll. 32 pollers
    // holding back 50 ms ask 640 times a second; a tenth of their 0.1-core budget is ~15 us.
    constexpr int kQueries = 200000;
    RebuildStatus answer;
    const double queryTime = seconds([&] {
        for (int i = 0; i < kQueries; ++i)
            client.engine().taskStatus(client.lastTask(), 0, answer);
    });
    std::printf("%-46s %7.2f us  %s\n", "one status query (in process)", queryTime / kQueries * 1e6,
                bench::GoalAtMost(queryTime / kQueries * 1e6, 15, " us").c_str());
    fs::remove_all(source);
    fs::remove_all(ours);
    fs::remove_all(theirs);
}

// Goal 3: time per row of the same work as the table grows, and the memory it takes.
void growth(const fs::path& dir, const std::vector<std::int64_t>& sizes) {
    const SqliteBulkTuning tuning = defaultBulkTuning(BulkWork::Rebuild);
    // What one task may hold: its page cache (up to the budget when changed pages are held or
    // the cache is sized to the work), one in-memory sorter run per thread (the cache's set
    // size, at least 250 pages of 4 KB), and its file map.
    const std::int64_t run = tuning.sizeCacheToWork ? tuning.memoryBudgetBytes
                             : tuning.cacheBytes > 0
                                 ? std::max(tuning.cacheBytes, std::int64_t{1000} << 10)
                                 : std::int64_t{2} << 20;
    const std::int64_t cache = tuning.holdChangedPages || tuning.sizeCacheToWork
                                   ? std::max(tuning.memoryBudgetBytes, run)
                                   : run;
    const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const double configuredMb = static_cast<double>(cache + run * threads + tuning.mmapBytes) / 1e6;
    std::printf("cost growth (configured memory per task %.0f MB: page cache %.0f MB, a %.0f MB "
                "sorter run per thread, file map up to %.0f MB; the sorter spills to temporary "
                "files):\n",
                configuredMb, static_cast<double>(cache) / 1e6, static_cast<double>(run) / 1e6,
                static_cast<double>(tuning.mmapBytes) / 1e6);
    struct Point {
        std::int64_t rows;
        double rebuildPerRow, packPerRow;
        std::int64_t rebuildPeak, packPeak;
        double writeSeconds;
        std::int64_t before; // the process's memory when the largest task starts
    };
    std::vector<Point> points;
    for (const std::int64_t rows : sizes) {
        const fs::path source = dir / "grow-source", ours = dir / "grow-ours";
        fs::create_directories(ours);
        Point point{rows, 0, 0, 0, 0, 0, 0};
        fs::path original;
        point.writeSeconds = seconds([&] { original = writeOrders(source, rows, true); });
        const fs::path oursFile = ours / "Orders.ffdb";
        copyFile(original, oursFile);
        Client client(ours);
        // The largest case runs once per task: it alone costs as much as the rest together.
        const int rounds = rows >= 4000000 ? 1 : kRounds;
        std::vector<double> rebuilds, packs;
        for (int round = 0; round < rounds; ++round) {
            resetPeakMemory();
            point.before = std::max(point.before, peakMemory());
            rebuilds.push_back(seconds([&] { client.run("Orders", 1); }));
            point.rebuildPeak = std::max(point.rebuildPeak, peakMemory());
        }
        for (int round = 0; round < rounds; ++round) {
            copyFile(original, oursFile);
            resetPeakMemory();
            point.before = std::max(point.before, peakMemory());
            packs.push_back(seconds([&] { client.run("Orders", -1); }));
            point.packPeak = std::max(point.packPeak, peakMemory());
        }
        point.rebuildPerRow = median(rebuilds) / static_cast<double>(rows);
        point.packPerRow = median(packs) / static_cast<double>(rows);
        points.push_back(point);
        std::printf("  %9lld rows (%.0f MB, written in %.1f s): rebuild %.3f s (%.2f us/row, "
                    "peak RSS %.0f MB), pack %.3f s (%.2f us/row, peak RSS %.0f MB)\n",
                    static_cast<long long>(rows),
                    static_cast<double>(fs::file_size(original)) / 1e6, point.writeSeconds,
                    median(rebuilds), point.rebuildPerRow * 1e6,
                    static_cast<double>(point.rebuildPeak) / 1e6, median(packs),
                    point.packPerRow * 1e6, static_cast<double>(point.packPeak) / 1e6);
        std::fflush(stdout);
        fs::remove_all(source);
        fs::remove_all(ours);
    }
    const Point& first = points.front();
    const Point& last = points.back();
    const std::string span = std::to_string(last.rows) + " vs " + std::to_string(first.rows);
    std::printf("%-46s %.2fx  %s\n", ("rebuild time per row, " + span).c_str(),
                last.rebuildPerRow / first.rebuildPerRow,
                bench::GoalAtMost(last.rebuildPerRow / first.rebuildPerRow, 1.3).c_str());
    std::printf("%-46s %.2fx  %s\n", ("pack time per row, " + span).c_str(),
                last.packPerRow / first.packPerRow,
                bench::GoalAtMost(last.packPerRow / first.packPerRow, 1.3).c_str());
    // The growth of the peak over the process's memory before the task is the task's own.
    const double peakMb = static_cast<double>(std::max(last.rebuildPeak, last.packPeak)) / 1e6;
    std::printf(
        "%-46s %.0f MB rebuild, %.0f MB pack (above %.0f MB before); configured %.0f "
        "MB  %s\n",
        "peak RSS of the largest case", static_cast<double>(last.rebuildPeak) / 1e6,
        static_cast<double>(last.packPeak) / 1e6, static_cast<double>(last.before) / 1e6,
        configuredMb,
        bench::GoalAtMost(peakMb - static_cast<double>(last.before) / 1e6, configuredMb, " MB")
            .c_str());
}

// Goal 4: a task's fixed cost on a 10-row table, and the fsyncs it makes. A rebuild commits
// through SQLite's rollback journal (journal, its directory entry, journal header, table:
// 4); a pack syncs its copy and then the directory that holds the renamed file (2).
void fixedCost(const fs::path& dir) {
    const fs::path tiny = dir / "tiny", theirs = dir / "tiny-theirs";
    DemoOptions small;
    small.tables = 1;
    small.rows = 10;
    small.deletedFraction = 0;
    writeDemoAlias(tiny, small);
    fs::create_directories(theirs);
    copyFile(tiny / "Orders.ffdb", theirs / "Orders.ffdb");
    Client client(tiny);
    constexpr int kTasks = 100;
    struct Case {
        const char* name;
        int index;
        const char* shellSql;
        long syncsNeeded;
    };
    for (const Case& task :
         {Case{"rebuild", 1, "REINDEX \"Orders_CustomerNo\"", 4}, Case{"pack", -1, "VACUUM", 2}}) {
        const long before = syncCalls.load();
        const double ourTime = seconds([&] {
            for (int i = 0; i < kTasks; ++i)
                client.run("Orders", task.index);
        });
        const double syncs = static_cast<double>(syncCalls.load() - before) / kTasks;
        const double shellTime = seconds([&] {
            for (int i = 0; i < 10; ++i)
                shell(theirs / "Orders.ffdb", task.shellSql);
        });
        char what[64];
        std::snprintf(what, sizeof what, "fixed cost of one %s (10 rows)", task.name);
        report(what, ourTime / kTasks, shellTime / 10, 1.0);
        std::printf("%-46s %.1f per task  %s\n",
                    (std::string("  fsyncs of one ") + task.name).c_str(), syncs,
                    bench::GoalAtMost(syncs, static_cast<double>(task.syncsNeeded), "").c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    Sizes sizes;
    if (quick) {
        sizes.main = 100000;
        sizes.growth = {25000, 100000, 400000};
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/engine-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int status = 0;
    try {
        const char* only = std::getenv("ENGINE_BENCH_ONLY");
        const std::string part = only ? only : "";
        if (part.empty() || part == "fixed")
            fixedCost(dir);
        if (part.empty() || part == "shell" || part == "rebuild")
            againstShell(dir, sizes.main, part != "rebuild");
        if (part.empty() || part == "growth")
            growth(dir, sizes.growth);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
