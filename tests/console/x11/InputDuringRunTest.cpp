// On a real X display: input the user makes while a run blocks the loop is never carried out
// after the run, and input made after it is. The input comes through the X server from another
// connection while the run goes on.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/console/x11/XTestInput.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace console_test {
namespace {

constexpr std::uint32_t kDown = 0xFF54;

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
    ffserver::saveServerConfig(config, data_->Root() / "big.conf",
                               ffserver::builtInStorageProviders());
    Configure(EmbeddedConfig(data_->Root() / "big.conf"));

    TFrmPXMain& w = MakeWindow();
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    Choose(w.ComboBoxAlias, "Big");
    Choose(w.ComboBoxTable, 0);
    ASSERT_TRUE(w.BitBtnReIndexAlias->isEnabled());
    const auto window = static_cast<xcb_window_t>(w.winId());
    const auto centre = [&w](QWidget* control) {
        return control->mapTo(&w, control->rect().center());
    };
    const QPoint onAliasButton = centre(w.BitBtnReIndexAlias);
    QSignalSpy aliasRuns(w.BitBtnReIndexAlias, &QPushButton::clicked);
    QSignalSpy indexChoices(w.ComboBoxIndex, &QComboBox::activated);

    // While a table run goes on: a click on the greyed "Rebuild alias", and a Down key for the
    // index list, which the table run leaves enabled and which takes the focus when the run
    // disables the focused button.
    std::atomic<bool> started{false}, runDone{false};
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, &w, [&](int v) {
        if (v > 0)
            started = true;
    });
    bool sentDuringRun = false;
    std::thread user([&] {
        XTestInput input;
        while (!started && !runDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runDone || !input.Connected())
            return;
        input.Click(window, onAliasButton.x(), onAliasButton.y());
        input.Key(window, kDown);
        input.Sync();
        sentDuringRun = !runDone;
    });
    w.BitBtnReIndexTable->setFocus();
    w.BitBtnReIndexTable->click();
    runDone = true;
    user.join();
    ASSERT_TRUE(sentDuringRun) << "the run ended before the input was made; make it longer";
    // The focus is back on the button that started the run.
    ASSERT_EQ(QApplication::focusWidget(), w.BitBtnReIndexTable);
    QTest::qWait(500);
    EXPECT_EQ(aliasRuns.count(), 0) << "a click made during the run started an alias run";
    EXPECT_EQ(indexChoices.count(), 0) << "a key made during the run chose an index";
    EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), -1);

    // Input made after the run is carried out as usual.
    w.ComboBoxIndex->setFocus();
    XTestInput input;
    input.Key(window, kDown);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.ComboBoxIndex->ItemIndex() == 0; }, 5000))
        << "input after the run was dropped";
    EXPECT_EQ(indexChoices.count(), 1);
    EXPECT_TRUE(shown_.empty());
}

// The window manager's close request (the title bar's close button, Alt+F4) made during a run
// is dropped like other input: the window does not close by itself when the run ends. One made
// after the run closes it. The engine reports the run's first task running until the request
// has reached the X server.
TEST_F(InputDuringRun, CloseRequestDuringTheRunIsDroppedNotDoneAfterIt) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    TFrmPXMain& w = MakeWindow();
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ChooseTable("Demo", "Orders");
    const auto window = static_cast<xcb_window_t>(w.winId());

    ffserver::test::FaultSwitches hold;
    hold.holdTasksRunning = true;
    SetFaults(hold);
    std::atomic<bool> started{false};
    QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, &w, [&](int v) {
        if (v > 0 && !started) {
            started = true;
            started.notify_all();
        }
    });
    bool sent = false;
    std::thread desktop([&] {
        started.wait(false);
        XTestInput input;
        if (input.Connected()) {
            input.CloseRequest(window);
            input.Sync();
            sent = true;
        }
        SetFaults({});
    });
    w.BitBtnReIndexTable->click();
    desktop.join();
    ASSERT_TRUE(sent) << "no X connection for the close request";

    // A key made after the run comes after the close request: once it is done, the close
    // request has been read, and dropped.
    w.ComboBoxIndex->setFocus();
    XTestInput input;
    input.Key(window, kDown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ComboBoxIndex->ItemIndex() == 0; }, 5000));
    EXPECT_TRUE(w.isVisible()) << "the window closed by itself after the run";

    input.CloseRequest(window);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000))
        << "a close request after the run was not carried out";
    EXPECT_TRUE(shown_.empty());
}

} // namespace
} // namespace console_test
