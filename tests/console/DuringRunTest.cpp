// What the world sees of the main window while a run blocks its loop: assistive technology is
// told it is disabled, and a second start still finds it and waits for it to take the hand-over.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "framework/FormAccessible.h"
#include "instance/PrevInst.h"
#include "platform/Desktop.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/desktop/ChildProcess.h"

#include <QAccessible>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace console_test {
namespace {

class DuringRun : public WindowTest {
protected:
    // An alias whose run lasts a few seconds: tables large enough that a second start can be
    // made while it goes on.
    void UseLongAlias() {
        const std::filesystem::path big = data_->Root() / "big";
        ffserver::DemoOptions options;
        options.tables = 3;
        options.rows = 60000;
        ffserver::writeDemoAlias(big, options);
        ffserver::ServerConfig config;
        config.aliases = {{"Big", big}};
        ffserver::saveServerConfig(config, data_->Root() / "big.conf",
                                   ffserver::builtInStorageProviders());
        Configure(EmbeddedConfig(data_->Root() / "big.conf"));
    }
};

// What assistive technology was told, and what the controls looked like then.
struct Announcement {
    bool disabled;
    bool indexListEnabled;
    bool windowWidgetEnabled;
    bool operator==(const Announcement&) const = default;
};

TEST_F(DuringRun, WindowSaysItIsDisabledOnlyWhileTheRunGoesOnWithoutGreyingControls) {
    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ChooseTable("Demo", "Orders");
    ASSERT_TRUE(w.ComboBoxIndex->isEnabled());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&w);
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->state().disabled);

    std::vector<Announcement> told;
    const auto previous = framework::SetFormAccessibleWatcher([&](QAccessibleEvent* event) {
        if (event->type() != QAccessible::StateChanged || event->object() != &w ||
            !static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().disabled)
            return;
        told.push_back({bool(event->accessibleInterface()->state().disabled),
                        w.ComboBoxIndex->isEnabled(), w.isEnabled()});
    });
    std::vector<bool> disabledWhileBarsMoved;
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, &w,
                     [&] { disabledWhileBarsMoved.push_back(accessible->state().disabled); });
    w.BitBtnReIndexTable->click();
    framework::SetFormAccessibleWatcher(previous);

    // The table run leaves the index list as it is: it is not greyed, only the window is
    // disabled, and assistive technology hears of both changes.
    EXPECT_EQ(told, (std::vector<Announcement>{{true, true, true}, {false, true, true}}));
    ASSERT_FALSE(disabledWhileBarsMoved.empty());
    for (bool disabled : disabledWhileBarsMoved)
        EXPECT_TRUE(disabled);
    EXPECT_FALSE(accessible->state().disabled);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(DuringRun, SecondStartFindsTheBusyInstanceAndEndsOnceItTookTheHandOver) {
    UseLongAlias();
    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Choose(w.ComboBoxAlias, "Big");
    desktop::WindowId self = 0;
    desktop::enumWindows([&](desktop::WindowId id) {
        self = id;
        return false;
    });
    ASSERT_NE(self, 0u) << "the window is not on the desktop bus";

    using Clock = std::chrono::steady_clock;
    std::atomic<bool> started{false}, runDone{false}, secondDone{false};
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, &w, [&](int v) {
        if (v > 0)
            started = true;
    });
    bool identifiedDuringRun = false, launchedDuringRun = false;
    int exitCode = -1;
    Clock::time_point exitedAt{};
    std::string transcript;
    std::thread second([&] {
        while (!started && !runDone)
            std::this_thread::sleep_for(1ms);
        if (!runDone) {
            // The identification is answered although the run keeps the loop from running.
            std::int64_t id = 0;
            const bool answered =
                desktop::sendMessageTimeout(self, PrevInst::wm_KTAppGetID, 0, 0, 1s, &id);
            identifiedDuringRun = answered && id == PrevInst::AppID && !runDone;
            launchedDuringRun = !runDone;
            testutil::ChildProcess corvane(CORVANE_BINARY, {"--an", "argument"}, {}, true);
            corvane.drain(60s);
            exitCode = corvane.wait(60s).value_or(-1);
            exitedAt = Clock::now();
            transcript = corvane.transcript();
        }
        secondDone = true;
    });
    w.BitBtnReIndexAlias->click();
    const Clock::time_point runEndedAt = Clock::now();
    runDone = true;
    // The hand-over is handled by the loop, which runs again now.
    const auto deadline = Clock::now() + 90s;
    while (!secondDone && Clock::now() < deadline)
        QTest::qWait(20);
    second.join();

    ASSERT_TRUE(launchedDuringRun) << "the run ended before the second start; make it longer";
    EXPECT_TRUE(identifiedDuringRun) << "no identification while the run blocked the loop";
    EXPECT_EQ(exitCode, 0) << transcript;
    EXPECT_GT(exitedAt, runEndedAt) << "the second start did not wait for the hand-over";
    EXPECT_TRUE(shown_.empty());
}

} // namespace
} // namespace console_test
