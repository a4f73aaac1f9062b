// The start-up benchmark's corvane: starts exactly as corvane does and ends as soon as the loop
// has shown the main window with its alias list, so that the start-up can be timed from outside.
#include "console/Startup.h"
#include "framework/TApplication.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char* argv[]) {
    StartupSteps steps;
    steps.mainWindowMade = [](framework::TApplication& application, TFrmPXMain&) {
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
    };
    return RunStartup(argc, argv, steps);
}
