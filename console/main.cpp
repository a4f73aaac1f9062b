// The program `corvane`: its start-up sequence, and nothing else.
#include "console/Startup.h"

int main(int argc, char* argv[]) {
    return RunStartup(argc, argv);
}
