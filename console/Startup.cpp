// Corvane's start-up sequence.
#include "console/Startup.h"

#include "console/ClientDialogs.h"
#include "console/CommandLineInfo.h"
#include "console/PXMain.h"
#include "framework/Framework.h"
#include "framework/StartupFailure.h"
#include "instance/PrevInst.h"
#include "platform/ResourceIcon.h"

#include <QApplication>
#include <QCoreApplication>
#include <memory>
#include <optional>

namespace {

const QString kTitle = QStringLiteral("Corvane");

} // namespace

int RunStartup(int& argc, char** argv, const StartupSteps& steps) {
    // Outside the try block, so that the error box of a failed start-up can use it.
    // --help and --version print and end here: no window, no hand-over to a running instance.
    if (const std::optional<int> code = PrintCommandLineInfo(argc, argv))
        return *code;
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
        if (steps.beforeMainWindow)
            steps.beforeMainWindow();
        // Step 4: the main window; FormCreate runs inside its construction.
        TFrmPXMain mainWindow;
        FrmPXMain = &mainWindow;
        if (steps.mainWindowMade)
            steps.mainWindowMade(*application, mainWindow);
        // Step 5: show it and run the loop until it is closed.
        return application->Run(mainWindow);
    } catch (...) {
        // Started from a launcher, nobody reads stderr: the error box shows it too.
        framework::ReportStartupFailure(std::current_exception(), "corvane", kTitle, argc, argv);
    }
    return 1;
}
