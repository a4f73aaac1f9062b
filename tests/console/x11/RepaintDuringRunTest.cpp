// On a real X display: the bars reach the screen during a run, although the run keeps the
// event loop from running, and a window uncovered during a run is drawn again whole. Another
// process (xwd) takes the screenshots in the middle of the run.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "framework/TApplication.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/console/x11/Screenshot.h"
#include "tests/console/x11/XTestInput.h"

#include <QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace console_test {
namespace {

// The share of a bar's middle row drawn in the bar's fill colour (blue-ish highlight).
double FilledShare(const Screenshot& shot, const QRect& bar) {
    const int y = bar.center().y();
    int filled = 0, inside = 0;
    for (int x = bar.left() + 2; x <= bar.right() - 2; ++x, ++inside) {
        const auto [r, g, b] = shot.Rgb(x, y);
        if (b > r + 40)
            ++filled;
    }
    return inside > 0 ? double(filled) / inside : 0;
}

class RepaintDuringRun : public WindowTest {};

TEST_F(RepaintDuringRun, BarsReachScreenWhileRunBlocksLoop) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";

    // Tables big enough that the run lasts well beyond one screenshot.
    const std::filesystem::path big = data_->Root() / "big";
    ffserver::DemoOptions options;
    options.tables = 4;
    options.rows = 60000;
    ffserver::writeDemoAlias(big, options);
    ffserver::ServerConfig config;
    config.aliases = {{"Big", big}};
    ffserver::saveServerConfig(config, data_->Root() / "big.conf",
                               ffserver::builtInStorageProviders());
    Configure(EmbeddedConfig(data_->Root() / "big.conf"));

    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Choose(w.ComboBoxAlias, "Big");
    QTest::qWait(200);
    const QRect aliasBar(w.ProgressGaugeAlias->mapToGlobal(QPoint(0, 0)),
                         w.ProgressGaugeAlias->size());
    const QRect tableBar(w.ProgressGaugeTable->mapToGlobal(QPoint(0, 0)),
                         w.ProgressGaugeTable->size());

    // The screenshot is taken once the alias bar has stepped, while the run still runs.
    std::atomic<bool> stepped{false}, runDone{false}, tookShot{false}, shotInRun{false};
    QObject::connect(w.ProgressGaugeAlias, &QProgressBar::valueChanged, [&](int v) {
        if (v >= 1 && v < w.ProgressGaugeAlias->Max())
            stepped = true;
    });
    const std::string file = (data_->Root() / "during.xwd").string();
    std::thread photographer([&] {
        while (!stepped && !runDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runDone)
            return;
        // Let the stepped bar's repaint reach the X server.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        tookShot = TakeScreenshot(file);
        shotInRun = !runDone;
    });
    w.BitBtnReIndexAlias->click();
    runDone = true;
    photographer.join();
    EXPECT_TRUE(shown_.empty());

    ASSERT_TRUE(tookShot) << "xwd failed or the run ended before its first table was done";
    ASSERT_TRUE(shotInRun) << "the run ended before the screenshot was taken; make it longer";
    Screenshot shot;
    ASSERT_TRUE(ReadXwd(file, shot));
    const double alias = FilledShare(shot, aliasBar);
    // At least one of four tables done, not all: the bar shows it part-filled.
    EXPECT_GT(alias, 0.15);
    EXPECT_LT(alias, 0.95);
    // And the state at the end, for comparison, is a full bar.
    QTest::qWait(200);
    ASSERT_TRUE(TakeScreenshot(file));
    ASSERT_TRUE(ReadXwd(file, shot));
    EXPECT_GT(FilledShare(shot, aliasBar), 0.95);
    EXPECT_GT(FilledShare(shot, tableBar), 0.95);
}

// Another window moved over Corvane and away during a run: every control is drawn again as it
// was (not only the bars the run sets), while the run goes on. The engine reports the run's
// first task running until the test has seen the window drawn again (or given up).
TEST_F(RepaintDuringRun, WindowUncoveredDuringRunIsDrawnAgainWhole) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ChooseTable("Demo", "Orders");
    const QRect window(w.mapToGlobal(QPoint(0, 0)), w.size());
    std::vector<QRect> bars;
    for (QWidget* bar :
         {w.ProgressGaugeIndex, w.ProgressBarPacked, w.ProgressGaugeTable, w.ProgressGaugeAlias})
        bars.emplace_back(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    const auto inBar = [&](int x, int y) {
        return std::any_of(bars.begin(), bars.end(),
                           [&](const QRect& r) { return r.contains(x, y); });
    };
    constexpr std::uint32_t kCover = 0xFF00FF;
    const auto covered = [&](const Screenshot& shot) {
        for (int y = window.top(); y <= window.bottom(); ++y)
            for (int x = window.left(); x <= window.right(); ++x)
                if (shot.Rgb(x, y) == std::array<int, 3>{255, 0, 255})
                    return true;
        return false;
    };

    ffserver::test::FaultSwitches hold;
    hold.holdTasksRunning = true;
    SetFaults(hold);
    std::atomic<bool> started{false};
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, [&](int v) {
        if (v > 0 && !started) {
            started = true;
            started.notify_all();
        }
    });
    const std::string beforeFile = (data_->Root() / "before.xwd").string();
    const std::string afterFile = (data_->Root() / "after.xwd").string();
    bool tookBefore = false, redrawn = false;
    std::thread other([&] {
        started.wait(false);
        XTestInput x;
        tookBefore = x.Connected() && TakeScreenshot(beforeFile);
        if (tookBefore) {
            x.CoverAndUncover(window.x(), window.y(), window.width(), window.height(), kCover);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            Screenshot shot;
            while (!redrawn && std::chrono::steady_clock::now() < deadline)
                redrawn = TakeScreenshot(afterFile) && ReadXwd(afterFile, shot) && !covered(shot);
        }
        // The run ends now, whatever was found.
        SetFaults({});
    });
    w.BitBtnReIndexTable->click();
    other.join();
    EXPECT_TRUE(shown_.empty());
    ASSERT_TRUE(tookBefore) << "xwd failed";
    ASSERT_TRUE(redrawn) << "the window uncovered during the run was not drawn again within 20 s";

    // Labels, lists, buttons and the check box as they were before the cover; the bars moved.
    Screenshot before, after;
    ASSERT_TRUE(ReadXwd(beforeFile, before));
    ASSERT_TRUE(ReadXwd(afterFile, after));
    int differing = 0;
    for (int y = window.top(); y <= window.bottom(); ++y)
        for (int x = window.left(); x <= window.right(); ++x)
            if (!inBar(x, y) && before.Rgb(x, y) != after.Rgb(x, y))
                ++differing;
    EXPECT_EQ(differing, 0) << "pixels of the controls differ from before the cover";
}

} // namespace
} // namespace console_test
