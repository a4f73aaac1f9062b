// Runs the main-window tests inside one application object on the offscreen platform, with
// private XDG directories so that no user's client or server configuration is read and no
// other process's window is met on the desktop bus.
#include "framework/TApplication.h"

#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// An error box that a test did not expect must not block the run in a modal dialog.
class StderrPresenter final : public framework::ErrorPresenter {
public:
    void Present(const QString& caption, const QString& text) override {
        std::fprintf(stderr, "error box [%s]: %s\n", caption.toUtf8().constData(),
                     text.toUtf8().constData());
    }
};

} // namespace

int main(int argc, char** argv) {
    // Tests that want the X display skip themselves when there is none.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // A desktop bus of its own, so that windows of parallel tests never meet on it.
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    // A desktop bus of their own: the windows these tests make, and the corvane they start, must
    // not find (or be found by) instances of other test runs.
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qunsetenv("CORVANE_FF_CONFIG");
    testing::InitGoogleTest(&argc, argv);
    framework::TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Corvane"));
    app.SetErrorPresenter(std::make_unique<StderrPresenter>());
    return RUN_ALL_TESTS();
}
