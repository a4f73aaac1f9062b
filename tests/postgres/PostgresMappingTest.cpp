// How PostgreSQL's answers become our codes and percentages.
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/postgres/PostgresProgress.h"

#include <gtest/gtest.h>

namespace pg_test {
namespace {

using namespace ffserver;

TEST(PostgresErrors, SqlStatesMapToResultCodes) {
    // The SQLSTATE alone does not decide. An empty one on a bad connection is kCannotConnect while
    // connecting but kConnectionLost while working, and 57014 (query cancelled) is
    // kServerShuttingDown only when stopping is set. Stopping by itself changes nothing: XX000
    // with it set is still kTaskFailed, as is 23505, which has no code of its own.
    const struct {
        const char* sqlstate;
        bool connectionBad;
        PostgresStep step;
        bool stopping;
        ResultCode expected;
    } cases[] = {
        {"42P01", false, PostgresStep::Working, false, kNoSuchTable},
        {"42704", false, PostgresStep::Working, false, kNoSuchIndex},
        {"42501", false, PostgresStep::Working, false, kAccessDenied},
        {"55P03", false, PostgresStep::Working, false, kTableLocked},
        {"08006", true, PostgresStep::Working, false, kConnectionLost},
        {"", true, PostgresStep::Working, false, kConnectionLost},
        {"", true, PostgresStep::Connecting, false, kCannotConnect},
        {"57P01", true, PostgresStep::Working, false, kConnectionLost},
        {"57P03", false, PostgresStep::Connecting, false, kCannotConnect},
        {"57014", false, PostgresStep::Working, true, kServerShuttingDown},
        {"57014", false, PostgresStep::Working, false, kTaskFailed},
        {"23505", false, PostgresStep::Working, false, kTaskFailed},
        {"XX000", false, PostgresStep::Working, true, kTaskFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sqlstate);
        EXPECT_EQ(mapPostgresError({c.sqlstate, "message", c.connectionBad}, c.step, c.stopping),
                  c.expected);
    }
}

// Each command's phases in the order PostgreSQL goes through them, with counters rising:
// the fraction never falls and stays below 1.
TEST(PostgresProgress, EachCommandsPhasesRiseAndStayBelowOne) {
    // The phase strings have to match the server's progress reports word for word, since the
    // fraction is looked up by them. Vacuum's list runs on into phases prefixed "analyze: ",
    // because VACUUM (ANALYZE) goes through both in one command.
    const struct {
        PostgresCommand command;
        std::vector<const char*> phases;
    } commands[] = {
        {PostgresCommand::Reindex,
         {"initializing", "building index: scanning table", "building index: sorting live tuples",
          "building index: loading tuples in tree"}},
        {PostgresCommand::ReindexConcurrently,
         {"initializing", "waiting for writers before build", "building index: scanning table",
          "building index: sorting live tuples", "building index: loading tuples in tree",
          "waiting for writers before validation", "index validation: scanning index",
          "index validation: sorting tuples", "index validation: scanning table",
          "waiting for old snapshots", "waiting for readers before marking dead",
          "waiting for readers before dropping"}},
        {PostgresCommand::Vacuum,
         {"initializing", "scanning heap", "vacuuming indexes", "vacuuming heap",
          "cleaning up indexes", "truncating heap", "performing final cleanup",
          "analyze: initializing", "analyze: acquiring sample rows",
          "analyze: computing statistics", "analyze: computing extended statistics",
          "analyze: finalizing analyze"}},
        {PostgresCommand::VacuumFull,
         {"initializing", "seq scanning heap", "swapping relation files", "rebuilding index",
          "performing final cleanup"}},
    };
    for (const auto& c : commands) {
        // Reset for each command but not for each phase, so the first sample of a phase is also
        // compared with the last one of the phase before it.
        double last = 0;
        for (const char* phase : c.phases) {
            // The steps give counters of 0, 10, 50 and 100 out of 100, so every phase is seen both
            // untouched and complete.
            for (const std::int64_t step : {0, 1, 5, 10}) {
                SCOPED_TRACE(std::string(phase) + " " + std::to_string(step));
                PostgresProgressSample s;
                s.phase = phase;
                // Blocks and tuples are filled alike, so the loop need not know which of the two a
                // phase is measured by.
                s.blocksDone = s.tuplesDone = step * 10;
                s.blocksTotal = s.tuplesTotal = 100;
                // Integer division: steps 0, 1, 5 and 10 give 0, 0, 1 and 2 indexes done, so the
                // count never reaches all 3.
                s.indexesDone = step / 4; // of 3
                const auto f = postgresProgressFraction(c.command, s, 3);
                ASSERT_TRUE(f.has_value());
                EXPECT_GE(*f, last);
                EXPECT_LT(*f, 1.0);
                last = *f;
            }
        }
        // Without this a scale that rose correctly but ended far too low would pass the checks
        // above.
        EXPECT_GT(last, 0.9);
    }
    // A phase that is not in the tables gives an empty optional rather than a made-up number, so
    // callers must check before dereferencing.
    EXPECT_FALSE(postgresProgressFraction(PostgresCommand::Vacuum, {"a new phase"}, 0));
}

TEST(PostgresProgress, CountersMoveTheFractionWithinAPhase) {
    // The checks here are strict, unlike the "never falls" test above, which a fraction fixed for
    // the whole phase would also pass.
    PostgresProgressSample s{"building index: scanning table", 0, 1000, 0, 0, 0};
    const double start = *postgresProgressFraction(PostgresCommand::Reindex, s, 1);
    s.blocksDone = 500;
    const double half = *postgresProgressFraction(PostgresCommand::Reindex, s, 1);
    s.blocksDone = 1000;
    const double end = *postgresProgressFraction(PostgresCommand::Reindex, s, 1);
    EXPECT_LT(start, half);
    EXPECT_LT(half, end);
}

// A phase without counters moves with time, at the pace of the phases before it, and stops
// short of the next phase's start however long it takes.
TEST(PostgresProgress, PhasesWithoutCountersMoveWithTime) {
    for (const auto& [command, phase] :
         {std::pair{PostgresCommand::Reindex, "building index: sorting live tuples"},
          std::pair{PostgresCommand::Vacuum, "vacuuming indexes"},
          std::pair{PostgresCommand::VacuumFull, "rebuilding index"}}) {
        SCOPED_TRACE(phase);
        // The clock keeps state between samples, so one clock must stamp a run's samples in time
        // order. The fraction function sees time only through what stamp wrote into the sample.
        PostgresProgressClock clock;
        PostgresProgressSample first{"initializing"};
        // One second of an earlier phase, from 0.0 to 1.0, gives the clock a pace to move the next
        // phase by.
        clock.stamp(first, 0.0);
        double last = 0;
        // The phase begins at 1.0, rises in small steps up to 1.1, then jumps to 99 seconds after
        // its start to reach the point where it stops short.
        for (const double now : {1.0, 1.01, 1.03, 1.06, 1.1, 100.0}) {
            PostgresProgressSample s{phase};
            clock.stamp(s, now);
            const double f = *postgresProgressFraction(command, s, 3);
            // The first sample has nothing in this phase to rise from, and the one at 100.0 may
            // already sit at the limit; both need only not fall. Those between must strictly rise.
            if (now > 1.0 && now < 100.0) {
                EXPECT_GT(f, last) << now;
            }
            EXPECT_GE(f, last) << now;
            last = f;
        }
        // VacuumFull stays in "rebuilding index", so there the step forward has to come from
        // indexesDone going from 0 to 1 of 3, not from a new phase name.
        PostgresProgressSample next{command == PostgresCommand::Reindex
                                        ? "building index: loading tuples in tree"
                                    : command == PostgresCommand::Vacuum ? "vacuuming heap"
                                                                         : "rebuilding index"};
        next.indexesDone = 1;
        clock.stamp(next, 101.0);
        // last still holds the value from 100.0, so this fails if waiting had carried the fraction
        // up to or past where the next step starts.
        EXPECT_GT(*postgresProgressFraction(command, next, 3), last);
    }
}

} // namespace
} // namespace pg_test
