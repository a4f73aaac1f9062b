// On a real X display: a failure of the start-up sequence reaches a person who started the
// program from a launcher, in the error box, and the program ends with exit code 1 once the box
// is closed.
#include "tests/console/x11/XTestInput.h"
#include "tests/desktop/ChildProcess.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace console_test {
namespace {

TEST(StartupErrorBox, FailureShowsInTheErrorBoxThenExitsOne) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    XTestInput input;
    ASSERT_TRUE(input.Connected());
    QTemporaryDir home;
    testutil::ChildProcess::Options options;
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.env["XDG_RUNTIME_DIR"] = home.path().toStdString();
    options.env["XDG_CONFIG_HOME"] = (home.path() + "/config").toStdString();
    options.env["XDG_DATA_HOME"] = (home.path() + "/data").toStdString();
    options.env["CORVANE_TEST_STARTUP_FAILURE"] = "Cannot read the alias list of Demo";
    testutil::ChildProcess corvane(CORVANE_BINARY, {}, options, true);

    std::optional<xcb_window_t> box;
    for (int i = 0; i < 300 && !box; ++i) {
        box = input.FindWindow("Corvane");
        if (!box)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(box.has_value()) << "no error box came up";
    EXPECT_FALSE(corvane.wait(300ms).has_value()) << "the program ended with its box open";

    input.Key(*box, 0xFF0D); // Return presses OK
    EXPECT_EQ(corvane.wait(20s), std::optional<int>(1));
    corvane.drain(1s);
    EXPECT_NE(corvane.transcript().find("corvane: Cannot read the alias list of Demo"),
              std::string::npos)
        << corvane.transcript();
}

} // namespace
} // namespace console_test
