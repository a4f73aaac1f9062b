// The token bucket that thins out like log lines, on a clock the test moves.
#include "ffserver/net/LogRateLimit.h"

#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

namespace ffserver::net {
namespace {

TEST(LogRateLimit, BurstThenRateAndTheNextLineSaysHowManyWereLeftOut) {
    testing_support::ManualClock clock;
    LogRateLimit limit(/*perSecond=*/2, /*burst=*/3, clock);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(limit.pass("line"), "line") << i;
    EXPECT_EQ(limit.pass("dropped"), "");
    EXPECT_EQ(limit.pass("dropped"), "");
    // Half a second gives one line back at two a second, and it tells of the two left out.
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(limit.pass("next"), "next (and 2 more like it, not logged)");
    EXPECT_EQ(limit.pass("dropped"), "");
    // A long quiet refills no more than the burst.
    clock.advance(std::chrono::hours(1));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(limit.pass("line"), "") << i;
    EXPECT_EQ(limit.pass("dropped"), "");
}

} // namespace
} // namespace ffserver::net
