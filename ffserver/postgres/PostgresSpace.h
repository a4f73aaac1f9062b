// The space figures of a PostgreSQL table and its indexes: how much a pack (VACUUM FULL or
// pg_repack) and an index rebuild (REINDEX) would give back.
//
// With the pgstattuple extension in the database (in whatever schema; its functions are
// called schema-qualified) and the right to run it:
//   - the table: pgstattuple_approx, Sampled (it reads the pages the visibility map does not
//     mark all-visible and takes the rest from the free space map). Its size is the heap's
//     main fork alone: neither its indexes nor its TOAST table count. What a pack gives back
//     is the heap less the pages its live rows fill when written afresh at the table's
//     fillfactor (each row takes its aligned length and a line pointer);
//   - each btree index: pgstatindex, Measured (every page read). Its used share is the leaf
//     density; what a rebuild gives back is the index less the pages its leaves' entries
//     fill at the index's fillfactor (btree's default 90), with the inner pages in the same
//     proportion, and the metapage;
//   - other kinds of index (hash, gin, gist, brin, ...): their size only, Estimated, and the
//     note says so.
// Without it, the usual estimate from the catalogue (pg_class's row counts, pg_stats's
// average widths and null shares, pg_stat_all_tables's dead rows), Estimated, as good as the
// last ANALYZE; the note names the extension missing (or the right lacking) and what to run.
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
