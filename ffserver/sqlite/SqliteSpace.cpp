// Space figures of a table file from SQLite's dbstat virtual table.
#include "ffserver/sqlite/SqliteSpace.h"

#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteErrors.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "ffserver/sqlite/SqliteTransaction.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Reads every b-tree page of the file through dbstat (of the b-tree `only` alone when it is
// not empty), summed per b-tree name.
ResultCode readPages(SqliteConnection& db, const std::string& only, std::int64_t pageCount,
                     TaskProgress& progress, std::map<std::string, TreePages>& trees) {
    auto pages = db.prepare("SELECT name, pagetype, unused, pgsize, ncell FROM dbstat('main')" +
                            std::string(only.empty() ? "" : " WHERE name = ?1"));
    if (pages.prepareCode() != SQLITE_OK)
        return resultFromSqlite(pages.prepareCode());
    if (!only.empty())
        pages.bindText(1, only);
    std::int64_t seen = 0;
    int rc;
    while ((rc = pages.step()) == SQLITE_ROW) {
        TreePages& tree = trees[pages.columnText(0)];
        const std::int64_t unused = pages.columnInt64(2);
        const std::int64_t size = pages.columnInt64(3);
        const std::string type = pages.columnText(1);
        if (type == "overflow") {
            tree.overflowBytes += size;
            tree.overflowUnused += unused;
        } else {
            ++tree.treePages;
            tree.treeBytes += size;
            tree.treeUnused += unused;
            if (type == "leaf") {
                ++tree.leafPages;
                tree.leafCells += pages.columnInt64(4);
                tree.leafUsed += size - unused;
            }
        }
        if (++seen % kPagesPerReport == 0) {
            progress.report(
                0, std::min(0.99, static_cast<double>(seen) /
                                      static_cast<double>(std::max<std::int64_t>(pageCount, 1))));
            if (progress.stopRequested())
                return kServerShuttingDown;
        }
    }
    return rc == SQLITE_DONE ? kOk : resultFromSqlite(rc);
}

} // namespace

ResultCode measureSqliteSpace(SqliteConnection& db, const std::vector<std::string>& indexNames,
                              const SpaceScope& scope, TaskProgress& progress, TableSpace& space) {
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
    progress.setPhase(TaskPhase::Working);
    // One index's figure (a task's before and after) needs only that index's pages.
    const std::string only = scope.table || scope.indexes ? "" : wanted[0].second;
    std::map<std::string, TreePages> trees;
    if (const auto rc = readPages(db, only, pageCount, progress, trees); rc != kOk)
        return rc;
    snapshot.rollback();
    const std::int64_t when = nowUnixMs();

    if (scope.table) {
        const TreePages& data = trees[SqliteStorage::kDataTable];
        std::int64_t packGives = freePages * pageSize;
        for (const auto& [name, tree] : trees)
            packGives += tree.reclaimable(pageSize);
        SpaceFigure figure;
        figure.sizeBytes = data.bytes();
        figure.reclaimableBytes = packGives;
        figure.deadBytes = 0;
        figure.freeBytes = data.unused() + freePages * pageSize;
        figure.usedPermille = data.usedPermille();
        figure.method = FigureMethod::Measured;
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
        figure.method = FigureMethod::Measured;
        figure.measuredUnixMs = when;
        space.figures.push_back(figure);
    }
    progress.report(0, 1);
    return kOk;
}

} // namespace ffserver
