// Turning PostgreSQL's progress views into one percentage per command.
//
// PostgreSQL reports a running REINDEX in pg_stat_progress_create_index, a VACUUM (ANALYZE) in
// pg_stat_progress_vacuum and then pg_stat_progress_analyze, and a VACUUM FULL in
// pg_stat_progress_cluster: a phase name and
// counters of blocks and tuples done against their totals. Each phase is given a share of
// the whole; within a phase the share fills as its counters advance. A phase without
// counters (a sort, vacuuming the indexes, VACUUM FULL rebuilding one index) fills by time
// instead: against the time its share should take, judged from how long the phases before
// it took, and never past 90 % of its share before it ends. The shares were set from timed
// runs on PostgreSQL 15 (bench/postgres prints each phase's measured duration), on a
// 1,000,000-row table with three indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ffserver {

// Vacuum is VACUUM (ANALYZE): the vacuum, then the planner's statistics.
enum class PostgresCommand { Reindex, ReindexConcurrently, Vacuum, VacuumFull };

// One row of a progress view, reduced to what the percentage needs.
struct PostgresProgressSample {
    std::string phase;
    std::int64_t blocksDone = 0;
    std::int64_t blocksTotal = 0;
    std::int64_t tuplesDone = 0;
    std::int64_t tuplesTotal = 0;
    std::int64_t indexesDone = 0; // VACUUM FULL: indexes rebuilt so far
    double stepSeconds = 0;       // time in this phase (VACUUM FULL: in this index's rebuild)
    double priorSeconds = 0;      // time the command spent before this phase began
};

// Follows one running command's samples and adds the times the fraction needs. Not
// thread-safe: one poller owns it.
class PostgresProgressClock {
public:
    // Fills `sample`'s stepSeconds and priorSeconds, `now` being when it was read.
    void stamp(PostgresProgressSample& sample, double now);

private:
    bool started_ = false;
    double commandStart_ = 0;
    std::string phase_;
    double phaseStart_ = 0;
    std::int64_t indexesDone_ = -1;
    double stepStart_ = 0;
};

// The query giving, for the backend whose pid is $1, one row (phase, blocks done, blocks
// total, tuples done, tuples total, indexes done), or none when the command is not running.
const char* postgresProgressQuery(PostgresCommand command);

// The share of `command`'s work done at `sample`, 0..1 (below 1 while it runs). `indexes`
// is the table's index count (VACUUM FULL rebuilds them all). Unknown phases give nothing.
std::optional<double> postgresProgressFraction(PostgresCommand command,
                                               const PostgresProgressSample& sample, int indexes);

} // namespace ffserver
