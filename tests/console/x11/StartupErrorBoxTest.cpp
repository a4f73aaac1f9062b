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

constexpr std::uint32_t kReturn = 0xFF0D;

// A corvane of its own on the test's display, with private directories.
testutil::ChildProcess::Options PrivateDesktop(const QTemporaryDir& home) {
    testutil::ChildProcess::Options options;
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.env["XDG_RUNTIME_DIR"] = home.path().toStdString();
    options.env["XDG_CONFIG_HOME"] = (home.path() + "/config").toStdString();
    options.env["XDG_DATA_HOME"] = (home.path() + "/data").toStdString();
    return options;
}

// Waits for a window titled "Corvane" other than `besides`.
std::optional<xcb_window_t> WaitForCorvaneWindow(XTestInput& input, xcb_window_t besides = 0) {
    for (int i = 0; i < 300; ++i) {
        if (const auto window = input.FindWindow("Corvane", besides))
            return window;
        // The pace of looking, up to the deadline: another process's window has no event here.
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(StartupErrorBox, FailureShowsInTheErrorBoxThenExitsOne) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    XTestInput input;
    ASSERT_TRUE(input.Connected());
    QTemporaryDir home;
    const auto options = PrivateDesktop(home);
    testutil::ChildProcess corvane(FAILING_STARTUP_BINARY, {"Cannot read the alias list of Demo"},
                                   options, true);

    const auto box = WaitForCorvaneWindow(input);
    ASSERT_TRUE(box.has_value()) << "no error box came up";
    EXPECT_FALSE(corvane.wait(300ms).has_value()) << "the program ended with its box open";

    input.Key(*box, kReturn); // presses OK
    EXPECT_EQ(corvane.wait(20s), std::optional<int>(1));
    corvane.drain(1s);
    EXPECT_NE(corvane.transcript().find("corvane: Cannot read the alias list of Demo"),
              std::string::npos)
        << corvane.transcript();
}

TEST(StartupErrorBox, FailedHandOverShowsInTheErrorBoxBeforeAnyApplicationObject) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    XTestInput input;
    ASSERT_TRUE(input.Connected());
    QTemporaryDir home;
    testutil::ChildProcess first(CORVANE_BINARY, {}, PrivateDesktop(home), true);
    const auto mainWindow = WaitForCorvaneWindow(input);
    ASSERT_TRUE(mainWindow.has_value()) << "the first instance showed no window";

    // 256 bytes once joined: more than the atom that carries the hand-over holds.
    testutil::ChildProcess second(CORVANE_BINARY, {std::string(128, 'y'), std::string(127, 'z')},
                                  PrivateDesktop(home), true);
    const auto box = WaitForCorvaneWindow(input, *mainWindow);
    ASSERT_TRUE(box.has_value()) << "no error box came up";
    input.Key(*box, kReturn);
    EXPECT_EQ(second.wait(20s), std::optional<int>(1));
    second.drain(1s);
    EXPECT_NE(second.transcript().find("corvane: System Error. Code: 22. Invalid argument"),
              std::string::npos)
        << second.transcript();
}

} // namespace
} // namespace console_test
