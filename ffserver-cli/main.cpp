// The ffserver program: the database server daemon and its admin commands.
#include "ffserver-cli/Commands.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong, so that an error never mixes with output a script reads.
void printUsage(std::FILE* out) {
    std::fputs("usage: ffserver COMMAND [ARGS]\n"
               "\n"
               "commands:\n"
               "  serve [--config FILE]               run the server\n"
               "  demo DIR [--tables N] [--rows N]    write a demo alias into DIR\n"
               "  alias add|remove|list ...           manage the configured aliases\n"
               "  user add|remove|list|key ...        manage the users who may log on\n"
               "  rebuild ALIAS [TABLE [INDEX]] [--pack [--online]] [--jobs N]\n"
               "          [--if-wasted PCT[,MIN-SIZE]] [--json]\n"
               "                                      rebuild (and pack) as the window does\n"
               "  pack ALIAS TABLE [--online] [--json]\n"
               "                                      pack one table\n"
               "  check ALIAS [TABLE] [--json]        what each table and index wastes\n"
               "  tasks [--json]                      list a server's tasks\n"
               "  cancel TASK                         cancel a server's running task\n"
               "\n"
               "Without --config FILE, serve, alias and user use $FFSERVER_CONFIG, else\n"
               "~/.config/corvane/ffserver.conf (the file Corvane's embedded server reads\n"
               "too), and say which file they used. Each command takes --help.\n"
               "rebuild, pack, check, tasks and cancel reach the server of the client\n"
               "configuration ($CORVANE_FF_CONFIG, else ~/.config/corvane/ff.conf) or of\n"
               "--server HOST:PORT; without either, the engine inside this program. Exit\n"
               "status 0 when all was done, 1 when a task or the command failed, 2 on wrong\n"
               "usage or no connection.\n",
               out);
}

} // namespace

// Picks the handler by the first argument and returns the handler's own result as the exit status.
// Wrong usage found here gives 2, an exception that leaves a handler gives 1.
int main(int argc, char** argv) {
    using namespace ffserver::cli;
    // A file-size limit (ulimit -f) makes a write fail with EFBIG, which every command reports
    // as the write's failure, instead of ending the process mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    // Must come before argv[1] is used as text and before the range from argv + 2 is formed, which
    // needs argc to be at least 2.
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    const char* command = argv[1];
    // The handler sees only what follows the command name. For "ffserver tasks" argc is 2, both
    // pointers are equal and the list is empty.
    Args args(argv + 2, argv + argc);
    try {
        // Names are compared whole and with case, so "Serve" or "serv" matches no branch and ends
        // as an unknown command. A new command needs a branch here and its lines in printUsage.
        if (std::strcmp(command, "serve") == 0)
            return runServe(args);
        if (std::strcmp(command, "demo") == 0)
            return runDemo(args);
        if (std::strcmp(command, "alias") == 0)
            return runAlias(args);
        if (std::strcmp(command, "user") == 0)
            return runUser(args);
        if (std::strcmp(command, "rebuild") == 0)
            return runRebuild(args);
        if (std::strcmp(command, "pack") == 0)
            return runPack(args);
        if (std::strcmp(command, "check") == 0)
            return runCheck(args);
        if (std::strcmp(command, "tasks") == 0)
            return runTasks(args);
        if (std::strcmp(command, "cancel") == 0)
            return runCancel(args);
        if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "help") == 0) {
            printUsage(stdout);
            return 0;
        }
    } catch (const std::exception& e) {
        // Handlers may throw to give up: the message becomes one line on stderr, led by the
        // command name. Only types derived from std::exception are caught.
        std::fprintf(stderr, "ffserver %s: %s\n", command, e.what());
        return 1;
    }
    // Reached only when no name matched, because each matching branch above returns.
    std::fprintf(stderr, "ffserver: unknown command '%s'\n", command);
    printUsage(stderr);
    return 2;
}
