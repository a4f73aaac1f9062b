// Corvane's start-up sequence.
#include "console/ClientDialogs.h"
#include "console/PXMain.h"
#include "framework/Framework.h"
#include "framework/StartupFailure.h"
#include "instance/PrevInst.h"
#include "platform/ResourceIcon.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>
#include <memory>
#include <stdexcept>

namespace {

const QString kTitle = QStringLiteral("Corvane");

// Test-only: CORVANE_TEST_STARTUP_FAILURE=<message> makes the start-up sequence throw
// <message> before the main window is made, so that tests can see how the program reports
// an exception that leaves start-up. Not a user setting.
void FailStartupWhenAsked() {
    const QByteArray message = qgetenv("CORVANE_TEST_STARTUP_FAILURE");
    if (!message.isEmpty())
        throw std::runtime_error(message.toStdString());
}

// Benchmark-only: CORVANE_BENCH_QUIT_WHEN_SHOWN=1 ends the loop as soon as it has shown the
// main window with its alias list, so that a benchmark can time the start-up from outside.
// Not a user setting.
void QuitWhenShownIfAsked(framework::TApplication& application) {
    if (qEnvironmentVariableIsSet("CORVANE_BENCH_QUIT_WHEN_SHOWN"))
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
}

} // namespace

int main(int argc, char* argv[]) {
    // Outside the try block, so that the error box of a failed start-up can use it.
    std::unique_ptr<framework::TApplication> application;
    try {
        // Step 1: the single-instance check. When an instance runs on this desktop it gets the
        // command line and comes forward, and this process ends here with exit code 0.
        PrevInst::CheckPrevInst("TFrmPXMain", PrevInst::AppID);

        // Step 2: initialise the application object.
        application = std::make_unique<framework::TApplication>(argc, argv);
        // The icon our binary carries in its resources is also every window's icon.
        QApplication::setWindowIcon(
            platform::ExecutableIcon(QCoreApplication::applicationFilePath()));
        // Step 3: the title, also the caption of every message box.
        application->SetTitle(kTitle);
        // The client may ask for a server or a logon while FormCreate connects.
        InstallClientDialogs();
        FailStartupWhenAsked();
        // Step 4: the main window; FormCreate runs inside its construction.
        TFrmPXMain mainWindow;
        FrmPXMain = &mainWindow;
        QuitWhenShownIfAsked(*application);
        // Step 5: show it and run the loop until it is closed.
        return application->Run(mainWindow);
    } catch (...) {
        // Started from a launcher, nobody reads stderr: the error box shows it too.
        framework::ReportStartupFailure(std::current_exception(), "corvane", kTitle, argc, argv);
    }
    return 1;
}
