// Starts `ffserver serve` for a test, reads the ports from its first line, stops it.
#include "tests/support/ServerProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the server as a child whose lifetime is tied to one object: the constructor spawns it and
// waits for its ports, and stop(), kill() or the destructor ends and reaps it. pid_ is the state
// they share: above zero while there is a child to signal or reap, -1 afterwards, which makes a
// second stop or kill harmless. Standard output serves only for the first line; later progress is
// followed through the log file, which waitForLog re-reads as it grows.
extern char** environ;

namespace testing_support {

namespace {

// The value of a "Name:   value kB" line of /proc/PID/status, or -1.
long procStatus(pid_t pid, const std::string& name) {
    // For "VmRSS:    5120 kB" the text after the colon goes to stol, which skips the blanks and
    // stops at " kB", giving 5120. A pid of -1 names no such file, so a stopped server yields -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Blocks until `pid` (a child) exits or `within` passes; its status, or nothing.
bool reapWithin(pid_t pid, std::chrono::milliseconds within, int& status) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd exited{fd, POLLIN, 0};
        ::poll(&exited, 1, static_cast<int>(within.count()));
        ::close(fd);
    }
    // The poll result is not needed: WNOHANG makes waitpid itself tell an exited child, which it
    // reaps, from one still running, for which it returns 0.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

ServerProcess::ServerProcess(const std::filesystem::path& config,
                             const std::filesystem::path& logFile, ServeOptions options)
    : logFile_(logFile) {
    std::vector<std::string> args = {FFSERVER_PROGRAM, "serve",  "--config",
                                     config.string(),  "--port", std::to_string(options.port)};
    if (options.discovery)
        args.insert(args.end(), {"--discovery-port", std::to_string(options.discoveryPort)});
    else
        args.push_back("--no-discovery");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    int out[2];
    // Close-on-exec drops both pipe ends in the child, while the dup2 copy on its standard output
    // stays open. The read loop below can then see end of file if the child dies without a line.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }
    // The first line names the ports; the server says nothing more on standard output.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    unsigned tcp = 0, udp = 0;
    const auto colon = line.rfind(':', line.find(" udp="));
    if (line.rfind("listening tcp=", 0) != 0 || colon == std::string::npos ||
        std::sscanf(line.c_str() + colon + 1, "%u udp=%u", &tcp, &udp) != 2) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended here. Reaping it first also means that log() holds all it wrote.
        kill();
        throw std::runtime_error("ffserver did not start: '" + line + "'\n" + log());
    }
    port_ = static_cast<std::uint16_t>(tcp);
    udpPort_ = static_cast<std::uint16_t>(udp);
}

ServerProcess::~ServerProcess() {
    kill();
}

bool ServerProcess::alive() const {
    // Looked at without reaping it, so that stop() still gets its status.
    siginfo_t info{};
    // With WNOHANG, waitid returns 0 for a running child too and leaves si_pid at 0; a filled
    // si_pid means that it has exited.
    return pid_ > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int ServerProcess::threads() const {
    return static_cast<int>(procStatus(pid_, "Threads"));
}

long ServerProcess::residentKiB() const {
    return procStatus(pid_, "VmRSS");
}

std::string ServerProcess::log() const {
    return readTextFile(logFile_);
}

bool ServerProcess::waitForLog(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The watch is set before the first look at the log, so a write that lands between that look
    // and the poll still wakes it. Non-blocking mode lets the drain loop below end once the queue
    // is empty.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0)
        ::inotify_add_watch(watch, logFile_.c_str(), IN_MODIFY);
    // The log is opened for appending, so text left in the same file by an earlier server counts
    // as well and can satisfy the condition at once.
    bool held = done(log());
    while (!held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd written{watch, POLLIN, 0};
        if (::poll(&written, 1, static_cast<int>(left.count())) == 1) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        held = done(log());
    }
    if (watch >= 0)
        ::close(watch);
    return held;
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::milliseconds within) const {
    return waitForLog([&](const std::string& log) { return log.find(text) != std::string::npos; },
                      within);
}

int ServerProcess::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!reapWithin(pid_, std::chrono::seconds(30), status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // This is the raw wait status, not the exit code: an exit with 3 gives 768, and death by
    // SIGKILL gives 9 in the low bits.
    return status;
}

void ServerProcess::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string readTextFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
