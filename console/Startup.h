// Corvane's start-up sequence, shared by the program `corvane` and by the test and benchmark
// programs that start the same way.
#pragma once

#include <functional>

namespace framework {
class TApplication;
}
class TFrmPXMain;

// Extra steps for a program other than `corvane` itself; the shipped program sets none.
struct StartupSteps {
    // Runs after the client's dialogs are installed, just before the main window is made.
    // What it throws ends the start-up as any failure there does.
    std::function<void()> beforeMainWindow;
    // Runs once the main window is made (its alias list filled), before it is shown and the
    // loop runs.
    std::function<void(framework::TApplication&, TFrmPXMain&)> mainWindowMade;
};

// Runs the start-up sequence on the process's command line and returns the exit code. A first
// argument --help or --version prints the usage or the version and returns 0 at once. Else first
// the single-instance check: when an instance runs on this desktop it gets the command line and
// comes forward, and the process ends there with exit code 0. Otherwise the application object,
// its title "Corvane", the client's dialogs and the main window are made, and the loop runs
// until the window is closed (returning the loop's code). An exception that leaves the sequence
// is reported on stderr and in the error box (framework::ReportStartupFailure) and gives exit
// code 1. Blocks for the program's whole life. Call once, from main, with main's argc and argv.
int RunStartup(int& argc, char** argv, const StartupSteps& steps = {});
