// A test program that starts exactly as corvane does, except that its start-up fails just before
// the main window is made, with the message given as its first argument:
//
//   corvane_failing_startup MESSAGE [ARGUMENTS...]
//
// so that tests see how the program reports an exception that leaves the start-up sequence.
#include "console/Startup.h"

#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 2)
        return 2;
    const std::string message = argv[1];
    // The rest is the command line the start-up sees, under the program's own name.
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    int count = argc - 1;
    StartupSteps steps;
    steps.beforeMainWindow = [&message] { throw std::runtime_error(message); };
    return RunStartup(count, arguments.data(), steps);
}
