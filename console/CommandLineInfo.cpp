// --help and --version of the program `corvane`.
#include "console/CommandLineInfo.h"

#include <cstdio>
#include <cstring>

namespace {

// Answers a request for help or the version when it is the first argument, and turns the success
// of the write into an exit code. An empty result means that the arguments are no such request and
// the start-up goes on.
constexpr const char* kUsage =
    "usage: corvane [ARGUMENT ...]\n"
    "\n"
    "Opens Corvane's window: pick an alias of the database server (a directory of SQLite\n"
    "tables or a PostgreSQL database), one of its tables and one of the table's indexes, and\n"
    "rebuild that index, every index of the table or every index of the alias, packing the\n"
    "tables first if asked. When Corvane already runs on this desktop, the arguments are\n"
    "handed to it, it comes to the front and this start ends with exit status 0.\n"
    "\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "The aliases of the engine inside Corvane come from ~/.config/corvane/ffserver.conf\n"
    "(made by `ffserver alias add`); ~/.config/corvane/ff.conf points Corvane at a running\n"
    "ffserver instead. See corvane(1) and ffserver(1).\n";

} // namespace

std::optional<int> PrintCommandLineInfo(int argc, char** argv) noexcept {
    // argc can be 0, and the argument list ends with a null pointer; strcmp must get neither case.
    if (argc < 2 || argv[1] == nullptr)
        return std::nullopt;
    // Later arguments are not looked at: `corvane x --help` returns nothing.
    const char* first = argv[1];
    const char* text = nullptr;
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)
        text = kUsage;
    else if (std::strcmp(first, "--version") == 0)
        text = "corvane " CORVANE_VERSION "\n";
    else
        return std::nullopt;
    // fputs may only fill the buffer, so a full disk can show up as late as the flush.
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
