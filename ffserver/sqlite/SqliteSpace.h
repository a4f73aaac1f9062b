// The space figures of one table file: how full its b-trees' pages are and what a pack or an
// index rebuild would give back, read from SQLite's dbstat virtual table.
//
// dbstat reads every page of the file, so every figure is Measured. A pack (VACUUM INTO a new
// file) leaves no free page, keeps overflow pages as they are, and writes every b-tree's
// leaf and interior pages in key order, each filled but for its header and the cell that no
// longer fits: half a cell on average (tried on the demo tables and on tables of rows and of
// index keys: 0.977 to 0.996 of a leaf is used after it, the less the larger the cells), but
// the last page of each level, which is partly empty. So what a pack gives back is the free
// pages plus, per b-tree, its leaf and interior pages less the pages their used bytes fill at
// that share and one for those last pages. A rebuilt index (REINDEX) is written the same
// way, but the pages it frees stay in the file as free pages until the next pack: an index's
// reclaimable bytes are what the index shrinks by.
//
// The table's figure: its size is the "data" b-tree with its overflow pages; SQLite frees a
// deleted row's space at once, so there are no dead bytes (0); its free bytes are the unused
// bytes of its pages and every free page of the file; its reclaimable bytes are what a pack
// of the whole file gives back (its indexes' share included).
#pragma once

#include "ffserver/engine/AliasStorage.h"

#include <string>
#include <vector>

namespace ffserver {

class SqliteConnection;

// The least share of a b-tree page that a pack or a rebuild is taken to fill, whatever the
// size of its cells (see above).
inline constexpr double kLeastFreshFill = 0.5;

// Measures `scope`'s figures of the table open on `db`, whose indexes are `indexNames` in
// number order (index 1 first), into `space` (its `table` already set). Reads every page
// inside one read transaction; reports to `progress` every few hundred pages and stops
// (kServerShuttingDown) when it asks to. An index named by `scope` that the table does not
// have answers kNoSuchIndex. Blocks; never throws; SQLite's failures are result codes whose
// words takeSqliteReason gives.
ResultCode measureSqliteSpace(SqliteConnection& db, const std::vector<std::string>& indexNames,
                              const SpaceScope& scope, TaskProgress& progress, TableSpace& space);

} // namespace ffserver
