// The space figures of one table file: how full its b-trees' pages are and what a pack or an
// index rebuild would give back.
//
// Two ways to read a b-tree. A small one is read whole through SQLite's dbstat virtual
// table: every page and cell parsed, Measured. A large one is sampled (SqliteTreeSample.h):
// random root-to-leaf descents, a few dozen to a few hundred until the estimate is close
// enough, its pages read straight from the file under the read transaction that keeps
// writers from committing, Sampled. dbstat parses every page and cell, at about twice what
// count(*) pays a page; a descent reads about one new page, the least descents a few dozen:
// a tree under kSampleFromPages pages (twice the least descents) costs dbstat no more than
// sampling would, and is then read whole and exact. A file in WAL mode is read through
// dbstat alone: its latest pages may be in the log, not yet in the file.
//
// A pack (VACUUM INTO a new file) leaves no free page, keeps overflow pages as they are, and
// writes every b-tree's leaf and interior pages in key order, each filled but for its header
// and the cell that no longer fits: half a cell on average (tried on the demo tables and on
// tables of rows and of index keys: 0.977 to 0.996 of a leaf is used after it, the less the
// larger the cells), but the last page of each level, which is partly empty. So what a pack
// gives back is the free pages plus, per b-tree, its leaf and interior pages less the pages
// their used bytes fill at that share and one for those last pages. A rebuilt index
// (REINDEX) is written the same way, but the pages it frees stay in the file as free pages
// until the next pack: an index's reclaimable bytes are what the index shrinks by. Sampled
// trees are counted the same way from their estimates; their overflow pages are estimated
// from the payload sizes of the sampled cells and, as in a pack, never reclaimable.
//
// The table's figure is the table file's, since a pack rewrites the whole file: its size is
// the file's pages (its indexes' included), so that its reclaimable share never passes
// 100 %; SQLite frees a deleted row's space at once, so there are no dead bytes (0); its
// free bytes are the unused bytes of its rows' pages and every free page of the file (the
// header's count, exact); its reclaimable bytes are what a pack of the whole file gives back
// (its indexes' share included); its fill is its rows' pages'. Sampled when any of the
// file's b-trees was.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/sqlite/SqliteTreeSample.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ffserver {

class SqliteConnection;

// The least share of a b-tree page that a pack or a rebuild is taken to fill, whatever the
// size of its cells (see above).
inline constexpr double kLeastFreshFill = 0.5;

// The least b-tree, in pages, that is sampled rather than read whole (see above).
inline constexpr std::int64_t kSampleFromPages = 2 * TreeSampling{}.leastDescents;

// How measureSqliteSpace reads large b-trees. The descents' defaults bring the demo tables'
// and tables made to a known fill's reclaimable bytes within a few percent of dbstat's.
struct SpaceSampling {
    std::int64_t sampleFromPages = kSampleFromPages; // 0: sample every tree; huge: none
    TreeSampling descents;
};

// Measures `scope`'s figures of the table open on `db`, whose indexes are `indexNames` in
// number order (index 1 first), into `space` (its `table` already set). Reads the pages
// inside one read transaction, small b-trees whole and large ones sampled as `sampling`
// says; reports to `progress` as it goes and stops (kServerShuttingDown) when it asks to. An
// index named by `scope` that the table does not have answers kNoSuchIndex; a damaged page
// kCorruptTable with the page and what is wrong with it. Blocks; never throws but for
// memory; SQLite's failures are result codes whose words takeSqliteReason gives, the file
// reader's carry their reason in the Status.
Status measureSqliteSpace(SqliteConnection& db, const std::vector<std::string>& indexNames,
                          const SpaceScope& scope, TaskProgress& progress, TableSpace& space,
                          const SpaceSampling& sampling = {});

} // namespace ffserver
