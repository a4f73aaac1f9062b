// Input as the X server delivers it, made from a connection of the test's own: key presses and
// button clicks sent to a window, and finding a program's top-level window by its title.
#pragma once

#include <array>
#include <chrono>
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
    // Sends the window manager's close request (WM_PROTOCOLS / WM_DELETE_WINDOW) to `window`,
    // as a title bar's close button or Alt+F4 under a window manager does.
    void CloseRequest(xcb_window_t window);
    // Maps a plain window of colour 0xRRGGBB over the screen rectangle given, as another
    // program's window moved over it, and unmaps and destroys it again; a window manager takes
    // no part (override-redirect). Waits until the server has done both.
    void CoverAndUncover(int x, int y, int width, int height, std::uint32_t rgb);
    // Waits until the server has handled every request sent so far.
    void Sync();
    // Waits until a top-level window is made, mapped, moved or changed on the screen, or
    // `timeout` has passed; false on timeout. For waiting on another program's window.
    bool WaitForTopLevelChange(std::chrono::milliseconds timeout);
    // Where `window` lies on the screen, in device pixels: x, y, width, height.
    std::optional<std::array<int, 4>> Geometry(xcb_window_t window);
    // Sets the screen's resources (the RESOURCE_MANAGER property xrdb writes, e.g.
    // "Xft.dpi:\t192\n"), or removes them when `resources` is empty.
    void SetResources(const std::string& resources);
    // The first mapped top-level window whose WM_NAME is `title`, other than `besides`, if any.
    std::optional<xcb_window_t> FindWindow(const std::string& title, xcb_window_t besides = 0);

private:
    std::uint8_t KeycodeOf(std::uint32_t keysym);
    void Send(xcb_window_t window, const void* event);

    xcb_atom_t Atom(const char* name);

    bool watchingRoot_ = false;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

} // namespace console_test
