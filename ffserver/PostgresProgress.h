// Turning PostgreSQL's progress views into one percentage per command.
//
// PostgreSQL reports a running REINDEX in pg_stat_progress_create_index, a VACUUM in
// pg_stat_progress_vacuum and a VACUUM FULL in pg_stat_progress_cluster: a phase name and
// counters of blocks and tuples done against their totals. Each phase is given a share of
// the whole; within a phase the share fills as its counters advance. The shares were set
// from timed runs on PostgreSQL 15 (bench/postgres prints each phase's measured duration),
// on a 1,000,000-row table with three indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ffserver {

enum class PostgresCommand { Reindex, ReindexConcurrently, Vacuum, VacuumFull };

// One row of a progress view, reduced to what the percentage needs.
struct PostgresProgressSample {
    std::string phase;
    std::int64_t blocksDone = 0;
    std::int64_t blocksTotal = 0;
    std::int64_t tuplesDone = 0;
    std::int64_t tuplesTotal = 0;
    std::int64_t indexesDone = 0; // VACUUM FULL: indexes rebuilt so far
};

// The query giving, for the backend whose pid is $1, one row (phase, blocks done, blocks
// total, tuples done, tuples total, indexes done), or none when the command is not running.
const char* postgresProgressQuery(PostgresCommand command);

// The share of `command`'s work done at `sample`, 0..1 (below 1 while it runs). `indexes`
// is the table's index count (VACUUM FULL rebuilds them all). Unknown phases give nothing.
std::optional<double> postgresProgressFraction(PostgresCommand command,
                                               const PostgresProgressSample& sample, int indexes);

} // namespace ffserver
