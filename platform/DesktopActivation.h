// Bringing a window forward on the desktop, on behalf of the process that asked for it, and the
// X11 class name of a window.
#pragma once

#include <string>
#include <string_view>

class QWindow;

namespace desktop {

// This process's own activation token, to be passed to the window it asks to come forward:
// "wayland:<XDG_ACTIVATION_TOKEN>", else "x11:<DESKTOP_STARTUP_ID>", else empty. Throws nothing.
std::string ownActivationToken();

// The activation token of the message being handled on this thread (the sender's own token);
// empty outside a handler or when the sender had none.
const std::string& currentActivationToken() noexcept;

// Makes `token` the current activation token for its lifetime (DesktopWindow's delivery).
class ActivationTokenScope {
public:
    explicit ActivationTokenScope(const std::string& token);
    ~ActivationTokenScope();
    ActivationTokenScope(const ActivationTokenScope&) = delete;
    ActivationTokenScope& operator=(const ActivationTokenScope&) = delete;

private:
    std::string previous_;
};

// Un-minimises, shows, raises and activates `window`. A Wayland token is handed to Qt's
// activation request (XDG_ACTIVATION_TOKEN); the user time of an X11 startup id is put into an
// _NET_ACTIVE_WINDOW request, so that a window manager with focus-stealing prevention honours
// it. Needs a QGuiApplication; GUI thread only. Throws nothing.
void bringWindowForward(QWindow* window, const std::string& token = currentActivationToken());

// Sets the X11 WM_CLASS of `window` to (instance name of the program, `className`), so that
// desktop tools see that class. Creates the native window when needed. Does nothing on other
// platforms. GUI thread only. Throws nothing.
void setX11ClassName(QWindow* window, std::string_view className);

} // namespace desktop
