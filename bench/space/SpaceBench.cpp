// How good and how cheap the space figures are, all in one run, through the storages as their
// providers make them:
//
//   accuracy   each table's predicted reclaimable bytes against what a pack then gave back
//              (the table's size before less after), on the demo alias (SQLite: the file)
//              and on a pgbench database (pgbench -i -s 20: 2,000,000 rows, a third deleted;
//              PostgreSQL: the heap), measured with pgstattuple right after the delete and
//              again after the VACUUM (ANALYZE) that autovacuum would run; the catalogue's
//              estimate (without pgstattuple) apart
//                                            goal: within 20 % for every table over 1 MB
//   cost       the figures of a table against a plain count(*) of the same table, the best of
//              three each, taken in turn: the demo alias's tables with their indexes, as
//              `ffserver check` takes them (large b-trees sampled; every page read through
//              dbstat shown beside, for information), and the 2,000,000-row table's sampled
//              figure
//                                            goal: sampled <= 0.5x count(*)
#include "bench/common/Goal.h"
#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteStorage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ffserver;
using Clock = std::chrono::steady_clock;

namespace {

// Taking the best of a few rounds, not the mean, drops those slowed by a cold cache or another
// program.
constexpr int kRounds = 3;
constexpr std::int64_t kOneMb = 1024 * 1024;
constexpr double kAccuracyPercent = 20;
constexpr double kSampledCost = 0.5;
constexpr const char* kDatabase = "spacebench";

// Progress reports are dropped, and stopRequested stays false so that no measurement or pack is
// cancelled halfway.
class NoProgress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return false; }
};

double seconds(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Turns a failed Status into an exception, which main prints before it exits with 1. A figure is
// therefore never taken from a call that failed.
void check(const Status& status, const std::string& what) {
    if (!status.ok())
        throw std::runtime_error(what + ": " + std::to_string(status.code()) + " " +
                                 status.reason());
}

// The callers read figures.at(0) of the result as the table's own figure, apart from its indexes.
// Without a scope the storage's default applies, the one the cost lines call the check.
TableSpace figures(AliasStorage& storage, const std::string& table, const SpaceScope& scope = {}) {
    NoProgress progress;
    TableSpace space;
    check(storage.measureSpace(table, scope, progress, space), "measuring " + table);
    return space;
}

void pack(AliasStorage& storage, const std::string& table) {
    NoProgress progress;
    PackOutcome outcome;
    check(storage.pack(table, {}, progress, outcome), "packing " + table);
}

// Goes through the provider lookup by location, so a directory and a conninfo string each find
// their own storage. Log lines go to stderr and stay out of the figures on stdout.
std::unique_ptr<AliasStorage> makeStorage(const AliasEntry& alias) {
    const ServerConfig config;
    const StorageProvider* provider = providerOf(builtInStorageProviders(), alias);
    if (!provider)
        throw std::runtime_error("no storage for " + alias.location);
    return provider->makeStorage(alias, config, [](const std::string& line) {
        std::fprintf(stderr, "  log: %s\n", line.c_str());
    });
}

// The best of kRounds of `a` and of `b`, taken in turn.
std::pair<double, double> bestOfEach(const std::function<void()>& a,
                                     const std::function<void()>& b) {
    // A start value above any real run, so the first round always replaces it. Taking a and b in
    // turn spreads a slow spell of the machine over both instead of charging it to one.
    double bestA = 1e9, bestB = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestA = std::min(bestA, seconds(a));
        bestB = std::min(bestB, seconds(b));
    }
    return {bestA, bestB};
}

double mb(std::int64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kOneMb);
}

// The prediction's error against what the pack gave back, in percent of the latter.
double errorPercent(std::int64_t predicted, std::int64_t actual) {
    // 12 MB predicted against 10 MB given back is an error of 20 %. The divisor is at least 1
    // byte, so a pack that gained nothing does not divide by zero: a prediction of 0 then gives 0
    // %, any other a huge error.
    return 100.0 * std::fabs(static_cast<double>(predicted - actual)) /
           static_cast<double>(std::max<std::int64_t>(actual, 1));
}

// Gathers the verdict over many calls of printAccuracy. met starts true and one miss turns it
// false for good; with no table judged it stays true, which is why judged is printed beside it.
struct Accuracy {
    bool met = true;
    int judged = 0;
};

void printAccuracy(const char* table, std::int64_t size, std::int64_t predicted,
                   std::int64_t actual, Accuracy& all, bool judged = true) {
    // An estimate without statistics predicts nothing (-1): that is no figure, and no match.
    const double error = predicted < 0 ? 100 : errorPercent(predicted, actual);
    // Only tables above 1 MB are held to the goal, since in a small one a page or two already
    // makes a large percentage. Exactly 1 MB does not count.
    const bool counts = judged && size > kOneMb;
    char prediction[32];
    // A negative prediction has no size to print. Its error was set to 100, above the 20 %
    // allowed, so it fails the goal if the table counts.
    if (predicted < 0)
        std::snprintf(prediction, sizeof prediction, "%11s", "unknown");
    else
        std::snprintf(prediction, sizeof prediction, "%8.2f MB", mb(predicted));
    std::printf("  %-26s size %8.2f MB  predicted %s  gave back %8.2f MB  error %6.1f %%  %s\n",
                table, mb(size), prediction, mb(actual), error,
                counts ? bench::GoalAtMost(error, kAccuracyPercent, " %").c_str()
                       : (judged ? "(1 MB or less: no goal)" : "(for information)"));
    if (counts) {
        ++all.judged;
        all.met = all.met && error <= kAccuracyPercent;
    }
}

// The demo alias as `ffserver demo` writes it, its figures taken both ways: as `ffserver
// check` takes them (large b-trees sampled) and with every page read through dbstat.
bool benchDemoAlias(const std::string& scratch) {
    const std::string directory = scratch + "/demo";
    std::printf("demo alias (SQLite files), written as ffserver demo writes it ...\n");
    // Writing the files takes a while, and stdout to a pipe or file is buffered; the flush shows
    // the message first.
    std::fflush(stdout);
    writeDemoAlias(directory, DemoOptions{});
    const AliasEntry alias("Demo", directory);
    // Two storages over the same files: this one keeps its default sampling, the one below is
    // changed to read every page. Both are needed side by side because their figures are compared
    // before each pack.
    const auto storage = makeStorage(alias);
    const auto measuring = makeStorage(alias);
    // The sampling setting belongs to SqliteStorage and not to the common interface, hence the
    // cast. The pointer only borrows; measuring stays the owner.
    auto* whole = dynamic_cast<SqliteStorage*>(measuring.get());
    if (!whole)
        throw std::runtime_error("the demo alias is not kept by the SQLite storage");
    // With the threshold at the largest 64-bit number no b-tree is big enough to be sampled.
    whole->setSpaceSampling({std::numeric_limits<std::int64_t>::max(), {}});
    std::string scope;
    check(storage->open(scope), "opening the demo alias");
    check(measuring->open(scope), "opening the demo alias");
    std::vector<std::string> tables;
    check(storage->listTables(tables), "listing the demo alias");
    std::sort(tables.begin(), tables.end());

    std::printf("cost: the figures of each table and its indexes, sampled (as ffserver check "
                "takes them) and measured (every page through dbstat), vs count(*), best of %d\n",
                kRounds);
    double sampledAll = 0, measuredAll = 0, countingAll = 0;
    for (const auto& table : tables) {
        const std::string file = SqliteStorage::tableFile({directory, table}).string();
        // Opens its own connection on each call, so the time of count(*) includes opening the
        // file.
        const auto count = [&] {
            SqliteConnection db(file, false);
            std::int64_t rows = 0;
            if (db.queryInt64("SELECT count(*) FROM \"data\"", rows) != 0)
                throw std::runtime_error("count(*) of " + table);
        };
        // count(*) is timed beside each of the two ways, six runs in all, and both ratios use the
        // lower of the two bests, so they share one divisor.
        const auto [sampled, counting] = bestOfEach([&] { figures(*storage, table); }, count);
        const auto [measured, counting2] = bestOfEach([&] { figures(*measuring, table); }, count);
        const double counted = std::min(counting, counting2);
        std::printf("  %-26s sampled %8.4f s (%5.2fx)  measured %8.4f s (%6.2fx)  count(*) "
                    "%8.4f s\n",
                    table.c_str(), sampled, sampled / counted, measured, measured / counted,
                    counted);
        sampledAll += sampled;
        measuredAll += measured;
        countingAll += counted;
    }
    // The goal is judged on the sums over all tables, so large tables weigh most and a tiny one
    // above the limit does not fail it alone. Sums of 0.2 s against 1.0 s give 0.20x, within
    // 0.50x.
    const bool costMet = sampledAll / countingAll <= kSampledCost;
    std::printf("  %-26s sampled %8.4f s (%5.2fx)  measured %8.4f s (%6.2fx)  count(*) %8.4f s\n",
                "the whole alias", sampledAll, sampledAll / countingAll, measuredAll,
                measuredAll / countingAll, countingAll);
    std::printf("  demo alias, sampled figures <= %.2fx count(*): %s\n", kSampledCost,
                bench::GoalAtMost(sampledAll / countingAll, kSampledCost).c_str());

    std::printf("accuracy: the table's reclaimable bytes vs what a pack gave back of its file\n");
    Accuracy accuracy, measuredAccuracy;
    // The order matters: both figures and the size must be taken before the pack, which removes
    // the very space they predict. For the same reason the cost loop over all tables has already
    // run.
    for (const auto& table : tables) {
        const TableSpace sampled = figures(*storage, table);
        const TableSpace measured = figures(*measuring, table);
        const std::int64_t before = storage->tableSize(table);
        pack(*storage, table);
        const std::int64_t gained = before - storage->tableSize(table);
        const SpaceFigure& figure = sampled.figures.at(0);
        // The label tells whether this table's figure was sampled or measured, since small b-trees
        // are read whole even with sampling on.
        printAccuracy(
            (table + (figure.method == FigureMethod::Sampled ? " sampled" : " measured")).c_str(),
            before, figure.reclaimableBytes, gained, accuracy);
        // Passed as not judged, so it is printed for comparison and measuredAccuracy never
        // changes.
        printAccuracy((table + " measured").c_str(), before,
                      measured.figures.at(0).reclaimableBytes, gained, measuredAccuracy, false);
    }
    std::printf("  demo alias: %d tables over 1 MB, every one's figure (as ffserver check takes "
                "it) within %.0f %%: %s\n",
                accuracy.judged, kAccuracyPercent, accuracy.met ? "met" : "NOT met");
    return accuracy.met && costMet;
}

void exec(PostgresConnection& db, const std::string& sql) {
    if (!db.query(sql))
        throw std::runtime_error(sql + ": " + db.error().message);
}

// A query without a row is an error here, as each caller needs a number.
std::int64_t scalar(PostgresConnection& db, const std::string& sql) {
    const auto rows = db.query(sql);
    if (!rows || rows->size() == 0)
        throw std::runtime_error(sql + ": " + db.error().message);
    return std::stoll(rows->text(0, 0));
}

// A pgbench database of 2,000,000 rows with a third of them deleted.
bool benchPgbench(const std::string& socketDir) {
    const std::string server = "host=" + socketDir + " port=5432 user=postgres dbname=";
    {
        // The new database cannot be connected to before it exists, so it is created from the
        // postgres one, in a block that closes this connection at once. Nothing drops it first:
        // the cluster must not hold a database of this name yet.
        PostgresConnection admin(server + "postgres");
        exec(admin, std::string("CREATE DATABASE ") + kDatabase);
    }
    std::printf("pgbench database (pgbench -i -s 20: 2,000,000 rows) ...\n");
    std::fflush(stdout);
    const std::string init = "/usr/lib/postgresql/15/bin/pgbench -i -q -s 20 -h '" + socketDir +
                             "' -p 5432 -U postgres " + kDatabase + " >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0)
        throw std::runtime_error("pgbench -i failed: " + init);
    PostgresConnection db(server + kDatabase);
    exec(db, "CREATE EXTENSION pgstattuple");
    // Takes 666,666 rows and leaves them dead in the heap, where pgstattuple sees them until a
    // vacuum turns them into free space.
    exec(db, "DELETE FROM pgbench_accounts WHERE aid % 3 = 0");
    const auto storage = makeStorage(AliasEntry("Bench", server + kDatabase));
    // The cost is measured on the first entry, so the big table must stay in front. The vectors of
    // figures below follow this order and are matched by index.
    const std::vector<std::string> tables = {"pgbench_accounts", "pgbench_branches",
                                             "pgbench_history", "pgbench_tellers"};
    const std::string big = tables.front();

    const auto countOf = [&](const std::string& table) {
        // The name is captured by value because the returned function outlives the parameter; the
        // connection stays a reference to the one opened above.
        return [&db, table] { scalar(db, "SELECT count(*) FROM " + table); };
    };
    const auto sampled = [&](const std::string& table) {
        return [&storage, table] { figures(*storage, table, {true, false, ""}); };
    };
    bool costMet = true;
    // Prints two lines for a state of the table: the sampled figure, which may count towards the
    // goal, and the default check, which never does. The two have their own count(*) runs, taken
    // in turn with them.
    const auto printCost = [&](const char* state, bool judged) {
        const auto [figure, count] = bestOfEach(sampled(big), countOf(big));
        const bool met = figure / count <= kSampledCost;
        std::printf("  %-40s figure %8.4f s  count(*) %8.4f s  ratio %6.2fx  %s\n", state, figure,
                    count, figure / count,
                    judged ? bench::GoalAtMost(figure / count, kSampledCost).c_str()
                           : "(for information)");
        // A state shown for information must not spoil the verdict, so its result is left out.
        if (judged)
            costMet = costMet && met;
        const auto [check, count2] = bestOfEach([&] { figures(*storage, big); }, countOf(big));
        std::printf("  %-40s check  %8.4f s  count(*) %8.4f s  ratio %6.2fx  (with the measured "
                    "primary key: for information)\n",
                    "", check, count2, check / count2);
    };

    std::printf("cost: %s's sampled figure vs count(*), best of %d\n", big.c_str(), kRounds);
    printCost("just deleted (dead rows, no vacuum yet)", false);
    // These figures must be taken before the VACUUM below, which removes the dead rows they are
    // about.
    std::vector<std::int64_t> justDeleted;
    for (const auto& table : tables)
        justDeleted.push_back(figures(*storage, table).figures.at(0).reclaimableBytes);
    // ANALYZE also refreshes the statistics that the catalogue estimate further down needs.
    exec(db, "VACUUM (ANALYZE)");
    printCost("vacuumed, as autovacuum leaves it", true);

    std::vector<std::int64_t> vacuumed, estimated, sizes;
    for (const auto& table : tables) {
        vacuumed.push_back(figures(*storage, table).figures.at(0).reclaimableBytes);
        // pg_relation_size counts the heap's main fork alone, without indexes, and is asked again
        // in the same way after the pack, so the difference is the heap's gain only.
        sizes.push_back(scalar(db, "SELECT pg_relation_size('" + table + "')"));
    }
    // Without the extension the storage falls back on the catalogue's estimate. So the drop comes
    // after the last pgstattuple figure and before the packs, while the space to be estimated is
    // still there.
    exec(db, "DROP EXTENSION pgstattuple");
    for (const auto& table : tables) {
        const TableSpace space = figures(*storage, table);
        estimated.push_back(space.figures.at(0).reclaimableBytes);
    }
    // Packing comes last because it gives the space back; the one gain per table then serves to
    // judge all three sets of predictions.
    std::vector<std::int64_t> gained;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        pack(*storage, tables[i]);
        gained.push_back(sizes[i] - scalar(db, "SELECT pg_relation_size('" + tables[i] + "')"));
    }

    // Shared by the two pgstattuple passes, so judged counts figures and not tables:
    // pgbench_accounts alone adds two, and a miss in either pass fails the goal.
    Accuracy accuracy;
    std::printf("accuracy: the heap's reclaimable bytes vs what VACUUM FULL gave back of it\n");
    std::printf(" pgstattuple, just deleted:\n");
    for (std::size_t i = 0; i < tables.size(); ++i)
        printAccuracy(tables[i].c_str(), sizes[i], justDeleted[i], gained[i], accuracy);
    std::printf(" pgstattuple, vacuumed:\n");
    for (std::size_t i = 0; i < tables.size(); ++i)
        printAccuracy(tables[i].c_str(), sizes[i], vacuumed[i], gained[i], accuracy);
    std::printf("  pgbench with pgstattuple: %d figures of tables over 1 MB, every one within "
                "%.0f %%: %s\n",
                accuracy.judged, kAccuracyPercent, accuracy.met ? "met" : "NOT met");
    // Kept apart and passed as not judged, so a rough estimate cannot touch the verdict above.
    Accuracy rough;
    std::printf(" catalogue estimate (no pgstattuple), vacuumed and analysed:\n");
    for (std::size_t i = 0; i < tables.size(); ++i)
        printAccuracy(tables[i].c_str(), sizes[i], estimated[i], gained[i], rough, false);
    std::printf("  cost goal (sampled <= %.2fx count(*)): %s\n", kSampledCost,
                costMet ? "met" : "NOT met");
    return accuracy.met && costMet;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: space_bench CLUSTER-SOCKET-DIRECTORY|- SCRATCH-DIRECTORY\n"
                             "  (- : the demo alias alone, no PostgreSQL)\n");
        return 2;
    }
    try {
        // A goal not met is a figure to read, not a failed run.
        benchDemoAlias(argv[2]);
        // The PostgreSQL part runs second and only when a socket directory is given, so a lone -
        // needs no server.
        if (std::string(argv[1]) != "-")
            benchPgbench(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "space_bench: %s\n", e.what());
        return 1;
    }
}
