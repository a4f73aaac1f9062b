// The space figures of a PostgreSQL table and its indexes: how much a pack (VACUUM FULL or
// pg_repack) and an index rebuild (REINDEX) would give back.
//
// The table's figure is its heap and its TOAST table with the TOAST table's index
// (pg_table_size): what a pack rewrites. Index entries that point at dead rows count as
// reclaimable, as a rebuild leaves them out: the share of the index's entries that point at
// live rows is the table's live rows against its live and dead rows, of which only deletes
// and updates that were not HOT left index entries (the table's counters since their last
// reset say which share).
//
// With the pgstattuple extension in the database (in whatever schema; its functions are
// called schema-qualified) and the right to run it:
//   - the table: pgstattuple_approx on the heap and on the TOAST table, Sampled (it reads the
//     pages the visibility map does not mark all-visible and takes the rest from the free
//     space map). What a pack gives back is each heap less the pages its live rows fill when
//     written afresh at its fillfactor (each row takes its aligned length and a line
//     pointer), and the TOAST index less what its live chunks' entries fill;
//   - each btree index: pgstatindex, Measured (every page read). A rebuild keeps the entries
//     of live rows and fills each leaf to the index's fillfactor (btree's default 90), the
//     inner pages in the same proportion, and the metapage. Where the index has one entry
//     per row (unique, or its first column mostly distinct, and its key's width known), the
//     entries are counted from the live rows and the key's width, bounded by the leaves'
//     measured density; else the measured density is scaled by the live entries' share;
//   - a hash index: pgstathashindex, Measured: a rebuild makes the buckets the table's live
//     rows ask for (it sizes them by the planner's row count, which a table run's VACUUM
//     (ANALYZE) brings up to date first; a lone REINDEX right after a delete, before any
//     VACUUM, ANALYZE or other rebuild of the table, keeps the old bucket count);
//   - GIN, GiST, SP-GiST and BRIN indexes: Estimated from the dead rows' share (a GIN
//     index's compressed posting lists keep part of it; its pending list is read with
//     pgstatginindex; a BRIN index comes back as large as it is), and the note says so.
// Without it, the same from the catalogue, Estimated: the table's row counters as they are
// now (pg_stat_all_tables's live and dead rows, not waiting for the next ANALYZE),
// pg_stats's average widths and null shares (or, never analysed, the dead rows' share of the
// heap), the TOAST table's own counters; the note names the extension missing (or the right
// lacking) and what to run.
//
// Everything runs on one of the storage's task connections, whose lock_timeout bounds each
// statement: a table another session holds exclusively answers kTableLocked with
// PostgreSQL's reason. A stop requested by the task cancels the running statement.
#pragma once

#include "ffserver/engine/AliasStorage.h"

#include <string>

namespace ffserver {

class PostgresStorage;

// One measure of one table for PostgresStorage::measureSpace. Not thread-safe; use once.
class PostgresSpace {
public:
    // Works on `storage`'s connections, settings and log; `storage` must outlive it.
    explicit PostgresSpace(PostgresStorage& storage) : storage_(storage) {}

    // The figures `scope` asks for of `table` (a table or materialized view of the alias's
    // schema) into `space`: the table's first, then its indexes' in number order (the
    // dictionary's numbers). Reports to `progress` after each object measured and stops when
    // it asks to. kNoSuchTable, kNoSuchIndex (an index named in `scope` that the table has
    // not), kTableLocked after the alias's lock wait, or PostgreSQL's failure with its
    // reason. Blocks; never throws.
    Status measure(const std::string& table, const SpaceScope& scope, TaskProgress& progress,
                   TableSpace& space);

private:
    PostgresStorage& storage_;
};

} // namespace ffserver
