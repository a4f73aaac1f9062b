// Drops the input queued before a mark that the window sends itself through the display server.
#include "framework/QueuedInputDiscard.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <qguiapplication_platform.h>

#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace framework {

#if QT_CONFIG(xcb) && defined(CORVANE_HAVE_XCB)

namespace {

// The X server keeps its events in order: a client message that the window sends itself now
// comes back after every input event that the server sent before it. Until the mark comes back,
// input is dropped before Qt turns it into events.
class MarkFilter final : public QAbstractNativeEventFilter {
public:
    // Sends a new mark to `window` on `c`. False when it could not be sent.
    bool SendMark(xcb_connection_t* c, QWidget* window) {
        if (!Prepare(c))
            return false;
        xcb_client_message_event_t mark{};
        mark.response_type = XCB_CLIENT_MESSAGE;
        mark.format = 32;
        mark.window = static_cast<xcb_window_t>(window->winId());
        mark.type = markAtom_;
        mark.data.data32[0] = ++lastMark_;
        // Checked, so that a mark that can never come back does not leave input dropped.
        const auto cookie = xcb_send_event_checked(c, 0, mark.window, XCB_EVENT_MASK_NO_EVENT,
                                                   reinterpret_cast<const char*>(&mark));
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            std::free(error);
            return false;
        }
        window_ = window;
        discarding_ = true;
        return true;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* mark = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (IsCloseRequest(mark))
                return discarding_ && !window_.isNull();
            if (mark->type != markAtom_ || markAtom_ == XCB_ATOM_NONE)
                return false;
            if (mark->data.data32[0] == lastMark_)
                discarding_ = false;
            return true;
        }
        if (!discarding_)
            return false;
        // A window that went before its mark came back cannot get it: stop dropping then.
        if (window_.isNull()) {
            discarding_ = false;
            return false;
        }
        return IsInput(event, type);
    }

private:
    bool Prepare(xcb_connection_t* c) {
        if (markAtom_ != XCB_ATOM_NONE)
            return true;
        static constexpr char kMarkName[] = "_CORVANE_INPUT_MARK";
        const auto cookie = xcb_intern_atom(c, 0, sizeof kMarkName - 1, kMarkName);
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr)) {
            markAtom_ = reply->atom;
            std::free(reply);
        }
        // The window manager's close request (the title bar's close button, Alt+F4) is the
        // user's too, and is not carried out after the run either.
        protocolsAtom_ = Intern(c, "WM_PROTOCOLS");
        deleteWindowAtom_ = Intern(c, "WM_DELETE_WINDOW");
        static constexpr char kXInput[] = "XInputExtension";
        const auto query = xcb_query_extension(c, sizeof kXInput - 1, kXInput);
        if (xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, query, nullptr)) {
            if (reply->present)
                xinputOpcode_ = reply->major_opcode;
            std::free(reply);
        }
        return markAtom_ != XCB_ATOM_NONE;
    }

    static xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
        xcb_atom_t atom = XCB_ATOM_NONE;
        const auto cookie =
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr)) {
            atom = reply->atom;
            std::free(reply);
        }
        return atom;
    }

    bool IsCloseRequest(const xcb_client_message_event_t* message) const {
        return protocolsAtom_ != XCB_ATOM_NONE && message->type == protocolsAtom_ &&
               message->format == 32 && message->data.data32[0] == deleteWindowAtom_;
    }

    bool IsInput(const xcb_generic_event_t* event, std::uint8_t type) const {
        switch (type) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
            return true;
        case XCB_GE_GENERIC: {
            // XInput 2 carries the pointer, touch and (with some servers) key events.
            const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            if (xinputOpcode_ == 0 || ge->extension != xinputOpcode_)
                return false;
            enum : std::uint16_t {
                KeyPress = 2,
                KeyRelease = 3,
                ButtonPress = 4,
                ButtonRelease = 5,
                Motion = 6,
                TouchBegin = 18,
                TouchUpdate = 19,
                TouchEnd = 20
            };
            switch (ge->event_type) {
            case KeyPress:
            case KeyRelease:
            case ButtonPress:
            case ButtonRelease:
            case Motion:
            case TouchBegin:
            case TouchUpdate:
            case TouchEnd:
                return true;
            default:
                return false;
            }
        }
        default:
            return false;
        }
    }

    xcb_atom_t markAtom_ = XCB_ATOM_NONE;
    xcb_atom_t protocolsAtom_ = XCB_ATOM_NONE;
    xcb_atom_t deleteWindowAtom_ = XCB_ATOM_NONE;
    std::uint8_t xinputOpcode_ = 0;
    std::uint32_t lastMark_ = 0;
    bool discarding_ = false;
    QPointer<QWidget> window_;
};

MarkFilter* InstalledFilter() {
    static MarkFilter* filter = nullptr;
    if (filter == nullptr && qApp != nullptr) {
        filter = new MarkFilter;
        qApp->installNativeEventFilter(filter);
        // Goes with the application object.
        QObject::connect(qApp, &QObject::destroyed, [] {
            delete filter;
            filter = nullptr;
        });
    }
    return filter;
}

} // namespace

void DiscardQueuedInput(QWidget* window) noexcept {
    if (window == nullptr || qGuiApp == nullptr)
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr)
        return;
    try {
        if (MarkFilter* filter = InstalledFilter())
            filter->SendMark(x11->connection(), window);
    } catch (...) {
        // Without the mark the queued input is delivered, as it would be without this call.
    }
}

#else

void DiscardQueuedInput(QWidget*) noexcept {}

#endif

} // namespace framework
