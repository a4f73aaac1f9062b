// The percentage of an online pack, from what pg_repack's sessions are seen doing.
//
// pg_repack sets up (a short exclusive lock to add its trigger and log table), copies the live
// rows into a new heap, builds each index on the copy, applies the log of the rows written
// meanwhile, and swaps the copy in (a short exclusive lock again). The copy and each index
// build are weighted by their bytes: on PostgreSQL 15, a 2,000,000-row pgbench table with a
// third deleted (170 MB live heap, one 43 MB index) took 2.05 s to copy and 0.74 s to index,
// so an index byte costs about 1.4 heap bytes. Setting up, applying the log and the swap take
// fixed shares measured on the same run (0.6, 0.35 and 0.3 s of 4.1 s with no writers).
// Within the copy the share fills as the new heap grows against the old heap's size measured
// from its file before the pack (never from the statistics collector, whose row counts are 0
// after a reset; with dead rows the copy ends short of its share and the next step moves on);
// within an index build as pg_stat_progress_create_index advances; within the log apply as the
// log's remaining rows shrink against the most it held.
#pragma once

#include <cstdint>
#include <vector>

namespace ffserver {

// Not thread-safe: the task's thread owns it. Fractions given are below 1 and never fall.
class PostgresRepackProgress {
public:
    PostgresRepackProgress(std::int64_t heapBytes, std::vector<std::int64_t> indexBytes);

    // The copy started; `bytes` of the new heap are written.
    void copying(std::int64_t bytes);
    // The build of the index at `position` (in the order the sizes were given; -1 for one not
    // measured) began; the index built before it is done.
    void startIndex(int position);
    // The index build under way is at `fraction` of its work.
    void indexing(double fraction);
    // The log apply runs with `remaining` rows in the log.
    void applying(std::int64_t remaining);
    // The swap started.
    void swapping();

    // The share of the whole pack done, 0..0.999.
    double fraction() const { return done_; }

private:
    void reach(double value);
    double indexesStart() const;

    double copyShare_ = 0;
    std::vector<double> indexShares_;
    std::int64_t heapBytes_ = 0;
    double indexesDone_ = 0; // the shares of the index builds that have ended
    int current_ = -2;       // the index being built: -2 none yet, -1 one not measured
    std::int64_t mostInLog_ = 0;
    double done_ = 0;
};

} // namespace ffserver
