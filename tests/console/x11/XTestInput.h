// Input as the X server delivers it, made from a connection of the test's own: key presses and
// button clicks sent to a window, and finding a program's top-level window by its title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace console_test {

// A connection to $DISPLAY of its own, usable on any one thread.
class XTestInput {
public:
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool Connected() const;
    // Sends a press and a release of the key that types `keysym` (0xFF54: Down, 0xFF0D: Return)
    // to `window`, as the server would deliver it to the program that made the window.
    void Key(xcb_window_t window, std::uint32_t keysym);
    // Sends a press and a release of the left button at (x, y) of `window`.
    void Click(xcb_window_t window, int x, int y);
    // Waits until the server has handled every request sent so far.
    void Sync();
    // The first mapped top-level window whose WM_NAME is `title`, other than `besides`, if any.
    std::optional<xcb_window_t> FindWindow(const std::string& title, xcb_window_t besides = 0);

private:
    std::uint8_t KeycodeOf(std::uint32_t keysym);
    void Send(xcb_window_t window, const void* event);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

} // namespace console_test
