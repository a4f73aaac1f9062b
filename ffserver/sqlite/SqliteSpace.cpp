// Space figures of a table file: small b-trees read whole through dbstat, large ones sampled.
#include "ffserver/sqlite/SqliteSpace.h"

#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteErrors.h"
#include "ffserver/sqlite/SqlitePageFile.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "ffserver/sqlite/SqliteTransaction.h"
#include "ffserver/sqlite/SqliteTreeSample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <sqlite3.h>

namespace ffserver {

namespace {

// How many pages are read between two progress reports (and looks at a cancel).
constexpr std::int64_t kPagesPerReport = 256;

// A leaf page's header.
constexpr double kLeafHeader = 8;

// What dbstat says of one b-tree's pages.
struct TreePages {
    std::int64_t treePages = 0;  // leaf and interior pages
    std::int64_t treeBytes = 0;  // their bytes
    std::int64_t treeUnused = 0; // their unused bytes
    std::int64_t leafPages = 0;
    std::int64_t leafCells = 0;
    std::int64_t leafUsed = 0; // used bytes of the leaves, their headers included
    std::int64_t overflowBytes = 0;
    std::int64_t overflowUnused = 0;
    bool sampled = false; // estimated from random descents, not read whole

    std::int64_t bytes() const { return treeBytes + overflowBytes; }
    std::int64_t unused() const { return treeUnused + overflowUnused; }
    // What rewriting the tree in key order gives back: its leaf and interior pages less the
    // pages their used bytes fill at the fresh fill, and one for the partly empty last pages.
    // Overflow pages are written again as they are.
    std::int64_t reclaimable(std::int64_t pageSize) const {
        if (treePages == 0 || pageSize <= 0)
            return 0;
        const double used = static_cast<double>(treeBytes - treeUnused);
        const auto needed = static_cast<std::int64_t>(
            std::ceil(used / (freshFill(pageSize) * static_cast<double>(pageSize))));
        return std::max<std::int64_t>(0, treePages - needed - 1) * pageSize;
    }
    // The share of a page a rewrite fills: all but the header and, on average, half a cell
    // (with its pointer) that no longer fits.
    double freshFill(std::int64_t pageSize) const {
        const double page = static_cast<double>(pageSize);
        const double cell =
            leafCells > 0
                ? (static_cast<double>(leafUsed) - kLeafHeader * static_cast<double>(leafPages)) /
                      static_cast<double>(leafCells)
                : 0;
        return std::clamp(1 - (kLeafHeader + cell / 2) / page, kLeastFreshFill, 1.0);
    }
    std::int32_t usedPermille() const {
        const std::int64_t all = bytes();
        return all > 0 ? static_cast<std::int32_t>((all - unused()) * 1000 / all) : 0;
    }
};

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Progress over the b-trees read one after another: a tree's share of the work and how far
// into the whole it starts.
struct Stretch {
    double from = 0;
    double span = 1;
};

// Reads every b-tree page of the file through dbstat (of the b-tree `only` alone when it is
// not empty, about `pages` pages), summed per b-tree name.
ResultCode readPages(SqliteConnection& db, const std::string& only, std::int64_t pages,
                     Stretch stretch, TaskProgress& progress,
                     std::map<std::string, TreePages>& trees) {
    auto statement = db.prepare("SELECT name, pagetype, unused, pgsize, ncell FROM dbstat('main')" +
                                std::string(only.empty() ? "" : " WHERE name = ?1"));
    if (statement.prepareCode() != SQLITE_OK)
        return resultFromSqlite(statement.prepareCode());
    if (!only.empty())
        statement.bindText(1, only);
    std::int64_t seen = 0;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        TreePages& tree = trees[statement.columnText(0)];
        const std::int64_t unused = statement.columnInt64(2);
        const std::int64_t size = statement.columnInt64(3);
        const std::string type = statement.columnText(1);
        if (type == "overflow") {
            tree.overflowBytes += size;
            tree.overflowUnused += unused;
        } else {
            ++tree.treePages;
            tree.treeBytes += size;
            tree.treeUnused += unused;
            if (type == "leaf") {
                ++tree.leafPages;
                tree.leafCells += statement.columnInt64(4);
                tree.leafUsed += size - unused;
            }
        }
        if (++seen % kPagesPerReport == 0) {
            const double done =
                std::min(0.99, static_cast<double>(seen) /
                                   static_cast<double>(std::max<std::int64_t>(pages, 1)));
            progress.report(0, stretch.from + stretch.span * done);
            if (progress.stopRequested())
                return kServerShuttingDown;
        }
    }
    return rc == SQLITE_DONE ? kOk : resultFromSqlite(rc);
}

// One b-tree of the file: its name and root page.
struct Tree {
    std::string name;
    std::uint32_t root = 0;
};

// The file's b-trees as dbstat names them (the schema's own first), or the one named `only`.
ResultCode listTrees(SqliteConnection& db, const std::string& only, std::vector<Tree>& trees) {
    if (only.empty())
        trees.push_back({"sqlite_schema", 1});
    auto statement = db.prepare("SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 0" +
                                std::string(only.empty() ? "" : " AND name = ?1"));
    if (statement.prepareCode() != SQLITE_OK)
        return resultFromSqlite(statement.prepareCode());
    if (!only.empty())
        statement.bindText(1, only);
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        const std::int64_t root = statement.columnInt64(1);
        if (root > std::numeric_limits<std::uint32_t>::max())
            return resultFromSqlite(SQLITE_CORRUPT);
        trees.push_back({statement.columnText(0), static_cast<std::uint32_t>(root)});
    }
    return rc == SQLITE_DONE ? kOk : resultFromSqlite(rc);
}

// A sampled tree's estimates in dbstat's sums.
TreePages fromEstimate(const TreeEstimate& estimate, std::int64_t pageSize) {
    const auto whole = [](double value) { return static_cast<std::int64_t>(std::llround(value)); };
    TreePages tree;
    tree.treePages = whole(estimate.pages);
    tree.treeBytes = tree.treePages * pageSize;
    tree.treeUnused = whole(estimate.unused);
    tree.leafPages = whole(estimate.leafPages);
    tree.leafCells = whole(estimate.leafCells);
    tree.leafUsed = whole(estimate.leafUsed);
    tree.overflowBytes = whole(estimate.overflowPages) * pageSize;
    tree.overflowUnused = whole(estimate.overflowUnused);
    tree.sampled = true;
    return tree;
}

// Reads the b-trees `trees`, the large ones sampled straight from the file and the small
// ones through dbstat, into `read` (`only`: the one tree asked for, else ""). `whole` has
// dbstat read them all (WAL mode).
Status readTrees(SqliteConnection& db, const std::string& only, const std::vector<Tree>& trees,
                 bool whole, std::int64_t pageSize, std::int64_t pageCount,
                 const SpaceSampling& sampling, TaskProgress& progress,
                 std::map<std::string, TreePages>& read) {
    if (whole || pageCount < sampling.sampleFromPages)
        return readPages(db, only, pageCount, {}, progress, read);
    SqlitePageFile file;
    const char* path = sqlite3_db_filename(db.handle(), "main");
    if (const Status opened = file.open(path ? path : "", pageSize, pageCount); !opened.ok())
        return opened;
    const double share = 1.0 / static_cast<double>(trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const Stretch stretch{share * static_cast<double>(i), share};
        TreeEstimate estimate;
        TreeSampling descents = sampling.descents;
        descents.fewerPagesThan = static_cast<double>(sampling.sampleFromPages);
        if (const Status sampled = sampleTree(file, trees[i].root, descents, progress, estimate);
            !sampled.ok())
            return sampled;
        if (estimate.pages >= static_cast<double>(sampling.sampleFromPages)) {
            read[trees[i].name] = fromEstimate(estimate, pageSize);
        } else if (const auto rc = readPages(db, trees[i].name, std::llround(estimate.pages),
                                             stretch, progress, read);
                   rc != kOk) {
            return rc;
        }
        progress.report(0, std::min(0.99, stretch.from + stretch.span));
        if (progress.stopRequested())
            return kServerShuttingDown;
    }
    return kOk;
}

} // namespace

Status measureSqliteSpace(SqliteConnection& db, const std::vector<std::string>& indexNames,
                          const SpaceScope& scope, TaskProgress& progress, TableSpace& space,
                          const SpaceSampling& sampling) {
    // Which indexes are wanted, with their numbers; the named one must exist.
    std::vector<std::pair<std::int32_t, std::string>> wanted;
    for (std::size_t i = 0; i < indexNames.size(); ++i)
        if (scope.indexes || (!scope.indexName.empty() && indexNames[i] == scope.indexName))
            wanted.emplace_back(static_cast<std::int32_t>(i + 1), indexNames[i]);
    if (!scope.indexes && !scope.indexName.empty() && wanted.empty())
        return kNoSuchIndex;
    if (!scope.table && wanted.empty())
        return kOk;

    // One read transaction: the free pages and the b-trees' pages are of the same moment.
    SqliteTransaction snapshot(db);
    if (snapshot.beginCode() != SQLITE_OK)
        return resultFromSqlite(snapshot.beginCode());
    std::int64_t pageSize = 0, pageCount = 0, freePages = 0;
    for (const auto& [sql, value] :
         {std::pair<const char*, std::int64_t*>{"PRAGMA main.page_size", &pageSize},
          {"PRAGMA main.page_count", &pageCount},
          {"PRAGMA main.freelist_count", &freePages}})
        if (const int rc = db.queryInt64(sql, *value); rc != SQLITE_OK)
            return resultFromSqlite(rc);
    std::string journal;
    {
        auto mode = db.prepare("PRAGMA main.journal_mode");
        if (const int rc = mode.prepareCode() != SQLITE_OK ? mode.prepareCode() : mode.step();
            rc != SQLITE_ROW)
            return resultFromSqlite(rc);
        journal = mode.columnText(0);
    }
    progress.setPhase(TaskPhase::Working);
    // One index's figure (a task's before and after) needs only that index's pages.
    const std::string only = scope.table || scope.indexes ? "" : wanted[0].second;
    std::vector<Tree> list;
    if (const auto rc = listTrees(db, only, list); rc != kOk)
        return rc;
    std::map<std::string, TreePages> trees;
    if (const Status read = readTrees(db, only, list, journal == "wal", pageSize, pageCount,
                                      sampling, progress, trees);
        !read.ok())
        return read;
    snapshot.rollback();
    const std::int64_t when = nowUnixMs();

    if (scope.table) {
        const TreePages& data = trees[SqliteStorage::kDataTable];
        std::int64_t packGives = freePages * pageSize;
        for (const auto& [name, tree] : trees)
            packGives += tree.reclaimable(pageSize);
        SpaceFigure figure;
        figure.sizeBytes = pageCount * pageSize;
        figure.reclaimableBytes = packGives;
        figure.deadBytes = 0;
        figure.freeBytes = data.unused() + freePages * pageSize;
        figure.usedPermille = data.usedPermille();
        figure.method = std::any_of(trees.begin(), trees.end(),
                                    [](const auto& tree) { return tree.second.sampled; })
                            ? FigureMethod::Sampled
                            : FigureMethod::Measured;
        figure.measuredUnixMs = when;
        space.figures.push_back(figure);
    }
    for (const auto& [number, name] : wanted) {
        const auto found = trees.find(name);
        const TreePages tree = found == trees.end() ? TreePages{} : found->second;
        SpaceFigure figure;
        figure.indexNumber = number;
        figure.name = name;
        figure.sizeBytes = tree.bytes();
        figure.reclaimableBytes = tree.reclaimable(pageSize);
        figure.usedPermille = tree.usedPermille();
        figure.method = tree.sampled ? FigureMethod::Sampled : FigureMethod::Measured;
        figure.measuredUnixMs = when;
        space.figures.push_back(figure);
    }
    progress.report(0, 1);
    return kOk;
}

} // namespace ffserver
