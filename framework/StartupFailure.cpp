// Reports an exception that ended the start-up sequence on stderr and in the error box.
#include "framework/StartupFailure.h"

#include "framework/TApplication.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(CORVANE_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace framework {

namespace {

bool PlatformIsSeen(const QString& platform) {
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Whether an application object made now would reach a desktop. Qt ends the process when it
// cannot connect to the display, which must not replace the exit code 1 of a failed start-up.
bool DesktopReachable() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb")) &&
        !platform.startsWith(QLatin1String("wayland")))
        return false;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !platform.startsWith(QLatin1String("xcb")))
        return true;
#if defined(CORVANE_HAVE_XCB)
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
#else
    return false;
#endif
}

} // namespace

void ReportStartupFailure(std::exception_ptr error, const char* program, const QString& title,
                          int& argc, char** argv) noexcept {
    const QString message = ExceptionMessage(error);
    std::fprintf(stderr, "%s: %s\n", program, message.toLocal8Bit().constData());
    std::fflush(stderr);
    try {
        if (TApplication* app = TApplication::Instance()) {
            if (PlatformIsSeen(QGuiApplication::platformName()))
                app->ShowErrorMessage(message);
            return;
        }
        if (!DesktopReachable())
            return;
        TApplication app(argc, argv);
        app.SetTitle(title);
        app.ShowErrorMessage(message);
    } catch (...) {
        // stderr has the message already.
    }
}

} // namespace framework
