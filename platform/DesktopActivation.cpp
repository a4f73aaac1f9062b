// Brings windows forward with the requester's activation token; sets the X11 class name.
#include "platform/DesktopActivation.h"

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <qguiapplication_platform.h>

#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace desktop {

namespace {

// Kept per thread, so a scope opened on one thread does not change the token seen on another.
thread_local std::string currentToken;

// One string carries either kind of token through the bus; the prefix written by
// ownActivationToken tells bringWindowForward which kind it is.
constexpr std::string_view kWaylandPrefix = "wayland:";
constexpr std::string_view kX11Prefix = "x11:";

#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)
// Null when there is no application object or Qt does not run on X11, so callers must check. The
// connection belongs to Qt and must not be closed here.
xcb_connection_t* x11Connection() {
    auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return app ? app->connection() : nullptr;
}

// Waits for the server's reply, and creates the atom when it does not exist yet, because
// only_if_exists is 0. The reply is allocated by xcb and must be released with free.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (reply == nullptr)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// A startup id ends in "_TIME<user time>" when the launcher knew the time of the user's action.
std::uint32_t startupTime(std::string_view startupId) {
    // The last "_TIME" counts, since the text in front of it may contain the same letters.
    // "app_TIME_1_TIME77" gives 77; 0 means that no usable time is known.
    const auto at = startupId.rfind("_TIME");
    if (at == std::string_view::npos)
        return 0;
    std::uint64_t t = 0;
    for (std::size_t i = at + 5; i < startupId.size(); ++i) {
        // The size test comes before the multiplication, so `t` is at most 4294967295 * 10 + 9 and
        // cannot overflow 64 bits. 4294967296 passes through the loop and is turned into 0 by the
        // test after it.
        if (startupId[i] < '0' || startupId[i] > '9' || t > 0xFFFFFFFFULL)
            return 0;
        t = t * 10 + static_cast<std::uint64_t>(startupId[i] - '0');
    }
    return t > 0xFFFFFFFFULL ? 0 : static_cast<std::uint32_t>(t);
}

// True when a window manager announces itself (EWMH _NET_SUPPORTING_WM_CHECK on the root).
bool x11WindowManagerRunning(xcb_connection_t* c, xcb_window_t root) {
    const xcb_atom_t check = internAtom(c, "_NET_SUPPORTING_WM_CHECK");
    if (check == XCB_ATOM_NONE)
        return false;
    // The length 1 counts 32-bit units, so one window id is asked for; that is the 4 bytes tested
    // below.
    auto cookie = xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (reply == nullptr)
        return false;
    const bool running = xcb_get_property_value_length(reply) >= 4;
    std::free(reply);
    return running;
}

// Without a window manager nobody acts on _NET_ACTIVE_WINDOW, and Qt's own focus request carries
// the time of the last X event it saw, which the server ignores when focus moved since. With no
// manager there is no focus-stealing policy to respect, so the focus is set outright.
void focusWithoutWindowManager(QWindow* window) {
    xcb_connection_t* c = x11Connection();
    if (c == nullptr)
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (x11WindowManagerRunning(c, screen->root))
        return;
    // XCB_CURRENT_TIME keeps the server from rejecting the request as older than the last focus
    // change.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window->winId()),
                        XCB_CURRENT_TIME);
    // xcb buffers requests; without the flush this one could wait until something else is sent.
    xcb_flush(c);
}

void requestX11Activation(QWindow* window, std::uint32_t time) {
    xcb_connection_t* c = x11Connection();
    if (c == nullptr)
        return;
    const xcb_atom_t active = internAtom(c, "_NET_ACTIVE_WINDOW");
    if (active == XCB_ATOM_NONE)
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    // The window to activate is named in the event, while the event itself goes to the root
    // window, where the window manager listens through the substructure masks.
    event.window = static_cast<xcb_window_t>(window->winId());
    event.type = active;
    event.data.data32[0] = 1; // source: an application
    // The time of the user's action lets the window manager judge whether the request is newer
    // than the user's last activity elsewhere.
    event.data.data32[1] = time;
    event.data.data32[2] = XCB_NONE;
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}
#endif

} // namespace

// The Wayland token wins when both variables are set, and an empty variable counts as unset. With
// only DESKTOP_STARTUP_ID=app_TIME77 the result is "x11:app_TIME77".
std::string ownActivationToken() {
    if (const char* t = std::getenv("XDG_ACTIVATION_TOKEN"); t != nullptr && *t != '\0')
        return std::string(kWaylandPrefix) + t;
    if (const char* t = std::getenv("DESKTOP_STARTUP_ID"); t != nullptr && *t != '\0')
        return std::string(kX11Prefix) + t;
    return {};
}

// The reference follows the thread's current token, so its text changes when a scope begins or
// ends; copy it to keep it longer.
const std::string& currentActivationToken() noexcept {
    return currentToken;
}

// Saves the old token before replacing it, so scopes can nest. They must end in reverse order and
// on the thread that opened them.
ActivationTokenScope::ActivationTokenScope(const std::string& token) : previous_(currentToken) {
    currentToken = token;
}

ActivationTokenScope::~ActivationTokenScope() {
    currentToken = std::move(previous_);
}

void bringWindowForward(QWindow* window, const std::string& token) {
    if (window == nullptr)
        return;
    const std::string_view t = token;
    // Qt's Wayland platform takes the token from this environment variable when activation is
    // requested, so it must be set before requestActivate below.
    if (t.starts_with(kWaylandPrefix))
        qputenv("XDG_ACTIVATION_TOKEN",
                QByteArray(token.data() + kWaylandPrefix.size(),
                           static_cast<qsizetype>(t.size() - kWaylandPrefix.size())));
    // Only the minimized bit is cleared, so a maximized window comes back maximized.
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    if (!window->isVisible())
        window->setVisible(true);
    window->raise();
    window->requestActivate();
#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (t.starts_with(kX11Prefix)) {
            // "x11:app_TIME77" gives the time 77. Without a usable time no further message is
            // sent, and Qt's own request above has to do.
            if (const std::uint32_t time = startupTime(t.substr(kX11Prefix.size())); time != 0)
                requestX11Activation(window, time);
        }
        focusWithoutWindowManager(window);
    }
#endif
}

void setX11ClassName(QWindow* window, std::string_view className) {
#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)
    if (window == nullptr || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    xcb_connection_t* c = x11Connection();
    if (c == nullptr)
        return;
    const QByteArray instance = QCoreApplication::applicationName().toLocal8Bit();
    // WM_CLASS holds two strings, instance name then class name, with a NUL after each. For "app"
    // and "TMain" that makes 3 + 1 + 5 + 1 = 10 bytes, and both NULs count in the length passed
    // on.
    QByteArray value = instance.isEmpty() ? QByteArray("corvane") : instance;
    value.append('\0');
    value.append(className.data(), static_cast<qsizetype>(className.size()));
    value.append('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.constData());
    xcb_flush(c);
#else
    (void)window;
    (void)className;
#endif
}

} // namespace desktop
