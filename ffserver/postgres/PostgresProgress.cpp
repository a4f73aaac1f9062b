// Phase shares of the PostgreSQL commands.
#include "ffserver/postgres/PostgresProgress.h"

#include <algorithm>
#include <vector>

namespace ffserver {

namespace {

enum class Counter { None, Blocks, Tuples, BlocksOrTuples };

struct Phase {
    const char* name; // the view's phase text, matched exactly
    double from;      // share of the whole done when the phase starts
    double to;        // ... and when it ends
    Counter counter;
};

// How far a phase without counters has come: its time against the time its share should
// take at the pace of the phases before it, and never past 90 % before it ends.
double byTime(const PostgresProgressSample& s, double from, double to) {
    if (from < 0.02 || s.priorSeconds <= 0)
        return 0.0;
    const double expected = s.priorSeconds * (to - from) / from;
    return std::min(0.9, s.stepSeconds / expected);
}

double within(const PostgresProgressSample& s, Counter counter) {
    const auto part = [](std::int64_t done, std::int64_t total) {
        return total > 0
                   ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                   : 0.0;
    };
    switch (counter) {
    case Counter::Blocks:
        return part(s.blocksDone, s.blocksTotal);
    case Counter::Tuples:
        return part(s.tuplesDone, s.tuplesTotal);
    case Counter::BlocksOrTuples:
        return s.blocksTotal > 0 ? part(s.blocksDone, s.blocksTotal)
                                 : part(s.tuplesDone, s.tuplesTotal);
    case Counter::None:
        break;
    }
    return 0.0;
}

// A plain REINDEX of a b-tree: reading the table dominates (measured 74 %), then the sort
// (17 %) and the load into the tree (9 %).
const std::vector<Phase> kReindex = {
    {"initializing", 0.00, 0.01, Counter::None},
    {"building index: scanning table", 0.01, 0.74, Counter::Blocks},
    {"building index: sorting live tuples", 0.74, 0.90, Counter::None},
    {"building index: loading tuples in tree", 0.90, 0.99, Counter::Tuples},
    {"building index", 0.01, 0.99, Counter::BlocksOrTuples}, // other access methods
};

// REINDEX CONCURRENTLY: the same build, then a validation pass over index and table, and
// waits for other transactions in between.
// (measured: build 70 %, of it scan 44, sort 15, load 11; validation 30 %, of it index
// scan 12, sort 12, table scan 6).
const std::vector<Phase> kReindexConcurrently = {
    {"initializing", 0.00, 0.01, Counter::None},
    {"waiting for writers before build", 0.01, 0.02, Counter::None},
    {"building index: scanning table", 0.02, 0.45, Counter::Blocks},
    {"building index: sorting live tuples", 0.45, 0.60, Counter::None},
    {"building index: loading tuples in tree", 0.60, 0.70, Counter::Tuples},
    {"building index", 0.02, 0.70, Counter::BlocksOrTuples},
    {"waiting for writers before validation", 0.70, 0.71, Counter::None},
    {"index validation: scanning index", 0.71, 0.82, Counter::Blocks},
    {"index validation: sorting tuples", 0.82, 0.93, Counter::None},
    {"index validation: scanning table", 0.93, 0.97, Counter::Blocks},
    {"waiting for old snapshots", 0.97, 0.98, Counter::None},
    {"waiting for readers before marking dead", 0.98, 0.985, Counter::None},
    {"waiting for readers before dropping", 0.985, 0.99, Counter::None},
};

// VACUUM (ANALYZE): the heap scan, then (when there are dead rows) the index and heap
// vacuuming (measured with a quarter of the rows dead: scan 30 %, indexes 63 %, heap 6 % of
// the vacuum), then the analyze's sample of the table, which it reports in its own view (its
// phases carry the prefix "analyze: ", see postgresProgressQuery). The analyze was measured
// at about a fifth of the whole on a 1,000,000-row table.
const std::vector<Phase> kVacuum = {
    {"initializing", 0.00, 0.01, Counter::None},
    {"scanning heap", 0.01, 0.25, Counter::Blocks},
    {"vacuuming indexes", 0.25, 0.72, Counter::None},
    {"vacuuming heap", 0.72, 0.77, Counter::Blocks},
    {"cleaning up indexes", 0.77, 0.78, Counter::None},
    {"truncating heap", 0.78, 0.79, Counter::None},
    {"performing final cleanup", 0.79, 0.80, Counter::None},
    {"analyze: initializing", 0.80, 0.81, Counter::None},
    {"analyze: acquiring sample rows", 0.81, 0.97, Counter::Blocks},
    {"analyze: acquiring inherited sample rows", 0.81, 0.97, Counter::Blocks},
    {"analyze: computing statistics", 0.97, 0.985, Counter::None},
    {"analyze: computing extended statistics", 0.985, 0.99, Counter::None},
    {"analyze: finalizing analyze", 0.99, 0.99, Counter::None},
};

// VACUUM FULL copies the heap, then rebuilds every index. Measured: one index took 2.4 times
// the copy's time (three indexes, one of them on a wide random text), 0.45 on the demo's
// narrower ones; the share assumes 1.5, so the copy's share shrinks as indexes grow.
constexpr double kIndexRebuildPerCopy = 1.5;

std::optional<double> fromTable(const std::vector<Phase>& phases,
                                const PostgresProgressSample& sample) {
    for (const auto& phase : phases) {
        if (sample.phase != phase.name)
            continue;
        const double part = phase.counter == Counter::None ? byTime(sample, phase.from, phase.to)
                                                           : within(sample, phase.counter);
        return phase.from + (phase.to - phase.from) * part;
    }
    return std::nullopt;
}

std::optional<double> vacuumFull(const PostgresProgressSample& sample, int indexes) {
    const double rebuild = kIndexRebuildPerCopy * std::max(indexes, 0);
    const double whole = 1.0 + rebuild;
    const double copyEnd = 0.98 / whole;
    const auto& p = sample.phase;
    if (p == "initializing")
        return 0.0;
    if (p == "seq scanning heap" || p == "index scanning heap")
        return copyEnd * (p == "seq scanning heap" ? within(sample, Counter::Blocks)
                                                   : within(sample, Counter::Tuples));
    if (p == "sorting tuples" || p == "writing new heap" || p == "swapping relation files")
        return copyEnd;
    if (p == "rebuilding index") {
        if (indexes <= 0)
            return 0.98;
        // Each index a step; within one, time against the copy's time at the measured pace.
        const double step = (0.98 - copyEnd) / indexes;
        const double copySeconds = sample.priorSeconds;
        const double current =
            copySeconds > 0
                ? std::min(0.9, sample.stepSeconds / (copySeconds * kIndexRebuildPerCopy))
                : 0.0;
        const double done =
            std::clamp(static_cast<double>(sample.indexesDone), 0.0, static_cast<double>(indexes));
        return std::min(copyEnd + step * (done + (done < indexes ? current : 0.0)), 0.98);
    }
    if (p == "performing final cleanup")
        return 0.99;
    return std::nullopt;
}

} // namespace

void PostgresProgressClock::stamp(PostgresProgressSample& sample, double now) {
    if (!started_) {
        started_ = true;
        commandStart_ = now;
    }
    if (sample.phase != phase_) {
        phase_ = sample.phase;
        phaseStart_ = now;
        indexesDone_ = sample.indexesDone;
        stepStart_ = now;
    } else if (sample.indexesDone != indexesDone_) {
        indexesDone_ = sample.indexesDone;
        stepStart_ = now;
    }
    const bool perIndex = sample.phase == "rebuilding index";
    sample.stepSeconds = now - (perIndex ? stepStart_ : phaseStart_);
    sample.priorSeconds = phaseStart_ - commandStart_;
}

const char* postgresProgressQuery(PostgresCommand command) {
    switch (command) {
    case PostgresCommand::Reindex:
    case PostgresCommand::ReindexConcurrently:
        return "SELECT phase, blocks_done, blocks_total, tuples_done, tuples_total, 0 "
               "FROM pg_stat_progress_create_index WHERE pid = $1";
    case PostgresCommand::Vacuum:
        // VACUUM (ANALYZE) shows in one view while it vacuums and in the other while it
        // analyzes; never in both at once.
        return "SELECT phase, CASE WHEN phase = 'vacuuming heap' THEN heap_blks_vacuumed "
               "ELSE heap_blks_scanned END, heap_blks_total, 0, 0, 0 "
               "FROM pg_stat_progress_vacuum WHERE pid = $1 "
               "UNION ALL SELECT 'analyze: ' || phase, sample_blks_scanned, sample_blks_total, "
               "0, 0, 0 FROM pg_stat_progress_analyze WHERE pid = $1";
    case PostgresCommand::VacuumFull:
        return "SELECT phase, heap_blks_scanned, heap_blks_total, heap_tuples_written, "
               "heap_tuples_scanned, index_rebuild_count "
               "FROM pg_stat_progress_cluster WHERE pid = $1";
    }
    return "";
}

std::optional<double> postgresProgressFraction(PostgresCommand command,
                                               const PostgresProgressSample& sample, int indexes) {
    switch (command) {
    case PostgresCommand::Reindex:
        return fromTable(kReindex, sample);
    case PostgresCommand::ReindexConcurrently:
        return fromTable(kReindexConcurrently, sample);
    case PostgresCommand::Vacuum:
        return fromTable(kVacuum, sample);
    case PostgresCommand::VacuumFull:
        return vacuumFull(sample, indexes);
    }
    return std::nullopt;
}

} // namespace ffserver
