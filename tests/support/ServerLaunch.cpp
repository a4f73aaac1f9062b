// Starts a server process for a test and reads the ports from its first line.
#include "ServerLaunch.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Spawns a program with its standard output tied to a pipe and its standard error appended to the
// log file, then reads the pipe byte by byte up to the first newline. The ports are parsed from
// that line. On a line of another shape the child is killed and reaped before the log is read into
// the exception; otherwise the running child passes to the caller, who has to stop and reap it.
extern char** environ;

namespace testing_support {

LaunchedServer launchListeningServer(std::vector<std::string> args,
                                     const std::filesystem::path& logFile) {
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    LaunchedServer server;
    const int rc =
        posix_spawn(&server.pid, args.at(0).c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    unsigned tcp = 0, udp = 0;
    const auto colon = line.rfind(':', line.find(" udp="));
    if (line.rfind("listening tcp=", 0) != 0 || colon == std::string::npos ||
        std::sscanf(line.c_str() + colon + 1, "%u udp=%u", &tcp, &udp) != 2) {
        ::kill(server.pid, SIGKILL);
        ::waitpid(server.pid, nullptr, 0);
        throw std::runtime_error("ffserver did not start: '" + line + "'\n" +
                                 readServerLog(logFile));
    }
    server.tcpPort = static_cast<std::uint16_t>(tcp);
    server.udpPort = static_cast<std::uint16_t>(udp);
    return server;
}

std::string readServerLog(const std::filesystem::path& logFile) {
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
