// The progress bar: positions outside the range show as its nearest end; 0..0 is never busy.
#include "framework/TProgressBar.h"

#include <gtest/gtest.h>

namespace {

// The position is read both through Position and through Qt's value, so the number the bar reports
// and the one it paints cannot drift apart unseen.
TEST(TProgressBar, StartsAtZeroOfHundredWithoutFocusOrText) {
    framework::TProgressBar bar;
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(bar.focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(bar.isTextVisible());
}

TEST(TProgressBar, PositionOutsideRangeShowsAsNearestEnd) {
    // In {0, 7, 0} the maximum of 0 leaves 0 as the only position, so 7 shows as 0.
    static const struct {
        int max, position, shown;
    } cases[] = {
        {100, 50, 50}, {100, 150, 100}, {100, -5, 0}, {3, 4, 3}, {1, 1, 1}, {0, 7, 0},
    };
    for (const auto& c : cases) {
        framework::TProgressBar bar;
        bar.SetMax(c.max);
        bar.SetPosition(c.position);
        EXPECT_EQ(bar.Position(), c.shown) << c.max << "/" << c.position;
        EXPECT_EQ(bar.value(), c.shown) << c.max << "/" << c.position;
    }
}

TEST(TProgressBar, StepByAndSmallerMaxKeepPositionInRange) {
    framework::TProgressBar bar;
    bar.SetMax(3);
    bar.StepBy(1);
    bar.StepBy(1);
    EXPECT_EQ(bar.Position(), 2);
    bar.StepBy(5);
    EXPECT_EQ(bar.Position(), 3);
    bar.SetMax(100);
    bar.SetPosition(80);
    // 80 no longer fits a maximum of 10, so SetMax itself has to pull the position down; no
    // SetPosition follows.
    bar.SetMax(10);
    EXPECT_EQ(bar.Position(), 10);
    EXPECT_EQ(bar.value(), 10);
    bar.StepBy(-100);
    EXPECT_EQ(bar.Position(), 0);
}

TEST(TProgressBar, EmptyRangeIsNeverTheBusyAnimation) {
    framework::TProgressBar bar;
    bar.SetMax(0);
    bar.SetPosition(0);
    // Max still answers 0 although Qt's own maximum has to lie above its minimum, so the two
    // differ here.
    EXPECT_EQ(bar.Max(), 0);
    // Qt animates a bar whose minimum equals its maximum.
    EXPECT_LT(bar.minimum(), bar.maximum());
    EXPECT_EQ(bar.value(), bar.minimum());
    bar.SetPosition(bar.Max());
    EXPECT_EQ(bar.value(), bar.minimum());
}

} // namespace
