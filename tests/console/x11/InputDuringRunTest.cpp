// On a real X display: input the user makes while a run blocks the loop is never carried out
// after the run, and input made after it is. The input comes through the X server from another
// connection while the run goes on.
#include "ffserver/DemoAlias.h"
#include "ffserver/ServerConfig.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/console/x11/XTestInput.h"

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace console_test {
namespace {

constexpr std::uint32_t kSpace = 0x20;

class InputDuringRun : public WindowTest {};

TEST_F(InputDuringRun, KeysAndClicksOnTheDisabledWindowAreDroppedNotDoneAfterTheRun) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    const std::filesystem::path big = data_->Root() / "big";
    ffserver::DemoOptions options;
    options.tables = 2;
    options.rows = 60000;
    ffserver::writeDemoAlias(big, options);
    ffserver::ServerConfig config;
    config.aliases = {{"Big", big}};
    ffserver::saveServerConfig(config, data_->Root() / "big.conf");
    Configure(EmbeddedConfig(data_->Root() / "big.conf"));

    TFrmPXMain& w = MakeWindow();
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    Choose(w.ComboBoxAlias, "Big");
    Choose(w.ComboBoxTable, 0);
    ASSERT_TRUE(w.BitBtnReIndexAlias->isEnabled());
    w.BitBtnReIndexAlias->setFocus();
    const auto window = static_cast<xcb_window_t>(w.winId());
    QSignalSpy aliasRuns(w.BitBtnReIndexAlias, &QPushButton::clicked);
    QSignalSpy tableRuns(w.BitBtnReIndexTable, &QPushButton::clicked);

    // A Space on the focused "Rebuild alias" and a click on "Rebuild table" while a table run
    // goes on.
    std::atomic<bool> started{false}, runDone{false};
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, &w, [&](int v) {
        if (v > 0)
            started = true;
    });
    const QPoint onTableButton =
        w.BitBtnReIndexTable->mapTo(&w, w.BitBtnReIndexTable->rect().center());
    bool sentDuringRun = false;
    std::thread user([&] {
        XTestInput input;
        while (!started && !runDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runDone || !input.Connected())
            return;
        input.Key(window, kSpace);
        input.Click(window, onTableButton.x(), onTableButton.y());
        input.Sync();
        sentDuringRun = !runDone;
    });
    w.BitBtnReIndexTable->click();
    runDone = true;
    user.join();
    ASSERT_TRUE(sentDuringRun) << "the run ended before the input was made; make it longer";
    QTest::qWait(500);
    EXPECT_EQ(aliasRuns.count(), 0) << "a Space made during the run started an alias run";
    EXPECT_EQ(tableRuns.count(), 1) << "a click made during the run started another table run";

    // Input made after the run is carried out as usual.
    XTestInput input;
    w.CheckBoxPack->setFocus();
    input.Key(window, kSpace);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.CheckBoxPack->Checked(); }, 5000))
        << "input after the run was dropped";
    EXPECT_TRUE(shown_.empty());
}

} // namespace
} // namespace console_test
