// Corvane end to end: two real corvane processes on one desktop. On the offscreen platform the
// second start hands over and ends; on a real X display (DISPLAY from scripts/with-xvfb.sh) the
// first one's window carries the X11 class TFrmPXMain and gets the input focus back.
#include "instance/PrevInst.h"
#include "platform/Desktop.h"
#include "tests/desktop/ChildProcess.h"
#include "tests/desktop/TestDesktop.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using testutil::ChildProcess;

namespace {

// A private desktop with empty data and configuration directories, so that corvane finds no
// server configuration and shows empty lists.
struct CorvaneDesktop {
    explicit CorvaneDesktop(const std::string& platform) {
        const auto data = desktop.runtimeDir() / "data";
        const auto config = desktop.runtimeDir() / "config";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(config);
        options.env["XDG_DATA_HOME"] = data.string();
        options.env["XDG_CONFIG_HOME"] = config.string();
        options.env["QT_QPA_PLATFORM"] = platform;
    }
    testutil::TestDesktop desktop;
    ChildProcess::Options options;
};

// Waits until a window of class TFrmPXMain answers AppID on this desktop; its id or 0.
desktop::WindowId waitForInstance(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        desktop::WindowId found = 0;
        const auto getId = desktop::registerWindowMessage(PrevInst::kGetIDName);
        desktop::enumWindows([&](desktop::WindowId id) {
            char name[30];
            desktop::getClassName(id, name, sizeof name);
            if (std::strcmp(name, "TFrmPXMain") == 0 &&
                desktop::sendMessage(id, getId, 0, 0) == PrevInst::AppID)
                found = id;
            return found == 0;
        });
        if (found != 0)
            return found;
        // The pace of looking, up to the deadline: a new instance sends no event of its own.
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

int runSecondStart(const ChildProcess::Options& options, const std::vector<std::string>& args,
                   std::string* output = nullptr) {
    ChildProcess second(CORVANE_BINARY, args, options, true);
    second.drain(30s);
    const int code = second.wait(30s).value_or(-1);
    if (output != nullptr)
        *output = second.transcript();
    return code;
}

std::string windowClass(xcb_connection_t* c, xcb_window_t w) {
    auto reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (reply == nullptr)
        return {};
    const char* value = static_cast<const char*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    std::string both(value, static_cast<std::size_t>(length));
    std::free(reply);
    const auto nul = both.find('\0');
    return nul == std::string::npos ? std::string()
                                    : both.substr(nul + 1, both.find('\0', nul + 1) - nul - 1);
}

std::uint32_t windowPid(xcb_connection_t* c, xcb_window_t w) {
    const char* name = "_NET_WM_PID";
    auto atomReply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (atomReply == nullptr)
        return 0;
    const xcb_atom_t atom = atomReply->atom;
    std::free(atomReply);
    auto reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_CARDINAL, 0, 1),
                                        nullptr);
    if (reply == nullptr)
        return 0;
    std::uint32_t pid = 0;
    if (xcb_get_property_value_length(reply) == 4)
        std::memcpy(&pid, xcb_get_property_value(reply), 4);
    std::free(reply);
    return pid;
}

// The top-level X window of `pid` whose WM_CLASS class is `cls`; 0 when none.
xcb_window_t findX11Window(xcb_connection_t* c, pid_t pid, const std::string& cls) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (tree == nullptr)
        return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i)
        if (windowPid(c, children[i]) == static_cast<std::uint32_t>(pid) &&
            windowClass(c, children[i]) == cls)
            found = children[i];
    std::free(tree);
    return found;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (reply == nullptr)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

// Minimises `w` the way a window manager does on the client's request: unmaps it and marks it
// iconic in WM_STATE (there is no window manager on the test display).
void iconify(xcb_connection_t* c, xcb_window_t w) {
    const xcb_atom_t wmState = atom(c, "WM_STATE");
    const std::uint32_t iconic[2] = {3, XCB_NONE};
    xcb_unmap_window(c, w);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, iconic);
    xcb_flush(c);
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
    auto reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    if (reply == nullptr)
        return false;
    const bool result = reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return result;
}

xcb_window_t inputFocus(xcb_connection_t* c) {
    auto reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (reply == nullptr)
        return 0;
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    return focus;
}

} // namespace

TEST(Corvane, SecondStartHandsOverAndEndsWithExitZero) {
    CorvaneDesktop env("offscreen");
    ChildProcess first(CORVANE_BINARY, {}, env.options);
    ASSERT_NE(waitForInstance(30s), 0u) << "the first corvane never published its window";

    std::string output;
    EXPECT_EQ(runSecondStart(env.options, {}, &output), 0) << output;
    EXPECT_EQ(runSecondStart(env.options, {"first", "second"}, &output), 0) << output;
    EXPECT_EQ(runSecondStart(env.options, {std::string(256, 'x')}, &output), 1);
    EXPECT_NE(output.find("System Error. Code: 22"), std::string::npos) << output;
    EXPECT_FALSE(first.wait(200ms).has_value()) << "the first instance ended";

    // Once the first one is gone the next start is the instance.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(10s).has_value());
    ChildProcess next(CORVANE_BINARY, {}, env.options);
    EXPECT_NE(waitForInstance(30s), 0u);
    EXPECT_FALSE(next.wait(200ms).has_value());
}

TEST(CorvaneX11, FirstWindowHasClassTFrmPXMainAndComesBackToTheFront) {
    const char* display = std::getenv("DISPLAY");
    int screen = 0;
    xcb_connection_t* x = display != nullptr ? xcb_connect(display, &screen) : nullptr;
    if (x == nullptr || xcb_connection_has_error(x)) {
        if (x != nullptr)
            xcb_disconnect(x);
        GTEST_SKIP() << "no X display (run under scripts/with-xvfb.sh)";
    }
    const std::string realDisplay = display;
    CorvaneDesktop env("xcb");
    env.options.env["DISPLAY"] = realDisplay;
    ::setenv("DISPLAY", realDisplay.c_str(), 1); // this process must be on the same desktop

    ChildProcess first(CORVANE_BINARY, {}, env.options);
    ASSERT_NE(waitForInstance(30s), 0u);
    xcb_window_t window = 0;
    for (int i = 0; i < 200 && window == 0; ++i) {
        window = findX11Window(x, first.pid(), "TFrmPXMain");
        if (window == 0)
            std::this_thread::sleep_for(50ms); // the pace of looking, up to 200 looks
    }
    ASSERT_NE(window, 0u) << "no top-level X window of class TFrmPXMain";

    // Someone else takes the focus; the second start brings the first one back.
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
    xcb_flush(x);
    ASSERT_NE(inputFocus(x), window);
    std::string output;
    EXPECT_EQ(runSecondStart(env.options, {"first", "second"}, &output), 0) << output;
    bool focused = false;
    for (int i = 0; i < 100 && !focused; ++i) {
        focused = inputFocus(x) == window;
        if (!focused)
            std::this_thread::sleep_for(50ms); // the pace of looking, up to 100 looks
    }
    EXPECT_TRUE(focused) << "the first window did not get the focus back";

    // Minimised, it is shown again in its normal state by a second start with two arguments.
    iconify(x, window);
    // Let the first corvane see its new state. Left as a pause: nothing it does on seeing it
    // can be observed from here, and a _NET_WM_PING sent as a marker went unanswered.
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(viewable(x, window));
    EXPECT_EQ(runSecondStart(env.options, {"first", "second"}, &output), 0) << output;
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = viewable(x, window) && inputFocus(x) == window;
        if (!shown)
            std::this_thread::sleep_for(50ms); // the pace of looking, up to 100 looks
    }
    EXPECT_TRUE(shown) << "the minimised window did not come back";
    xcb_disconnect(x);
}
