// Starting, reading and stopping the pg_repack client program.
#include "ffserver/postgres/PostgresRepackChild.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks and execs a program, turns its output into lines, and collects its exit status exactly
// once. start sets up the pipe and the pid that the other methods work on; readLines and ended are
// then polled independently, since the pipe can still hold output after the process is gone. ended
// and kill share reaped_: whichever reaps the child first stores the exit code, and afterwards the
// pid is neither waited for nor signalled again, because the system may have given it to another
// process.
extern char** environ;

namespace ffserver {

namespace {

// A normal exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

PostgresRepackChild::~PostgresRepackChild() {
    kill();
    if (output_ >= 0)
        ::close(output_);
}

bool PostgresRepackChild::start(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& environment,
                                std::string& why) {
    if (::access(program.c_str(), X_OK) != 0) {
        why = program + ": " + std::strerror(errno);
        return false;
    }
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once argStore is complete: a later push_back could move the
    // strings and leave them dangling.
    for (auto& arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string line(*entry);
        bool replaced = false;
        // The "=" is part of the comparison, so setting PGHOST replaces "PGHOST=..." but leaves
        // "PGHOSTADDR=..." alone.
        for (const auto& [name, value] : environment)
            replaced = replaced || line.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            envStore.push_back(line);
    }
    for (const auto& [name, value] : environment)
        envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStore)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; dup2
    // clears the flag on the child's descriptors 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        why = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the line above: then nothing would kill us.
        if (::getppid() != parent)
            ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0)
            ::_exit(127);
        // Our server's sockets and files are none of the child's business.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pid_ = child;
    // The parent's writing end is closed by now; while it stayed open, read would never report the
    // end of the output.
    output_ = fds[0];
    reaped_ = false;
    return true;
}

std::vector<std::string> PostgresRepackChild::readLines(std::chrono::milliseconds wait) {
    std::vector<std::string> lines;
    if (output_ < 0)
        return lines;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{output_, POLLIN, 0};
        // Only the first line is waited for; once there is one, a zero timeout just drains what is
        // ready. The clamp matters because a negative timeout makes poll wait forever.
        const int ready =
            ::poll(&fd, 1, lines.empty() ? static_cast<int>(std::max<long>(left.count(), 0)) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[8192];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The child closed its end: it ended or is ending.
            ::close(output_);
            output_ = -1;
            // A last line without a newline is still handed out.
            if (!pending_.empty())
                lines.push_back(std::move(pending_));
            pending_.clear();
            break;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(pending_.substr(start, end - start));
        // After "ab\ncd", "ab" has been given and "cd" stays for the next read to complete.
        pending_.erase(0, start);
        // A child that writes without pause would otherwise keep the loop going past the deadline.
        if (std::chrono::steady_clock::now() >= deadline && !lines.empty())
            break;
    }
    return lines;
}

bool PostgresRepackChild::ended(int& exitCode) {
    if (pid_ < 0)
        return true;
    if (!reaped_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // Zero means still running; a waitpid error counts as ended, with exit code -1.
        if (done == 0)
            return false;
        reaped_ = true;
        exitCode_ = done == pid_ ? exitStatus(status) : -1;
    }
    exitCode = exitCode_;
    return true;
}

void PostgresRepackChild::kill() {
    if (pid_ < 0 || reaped_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exitCode_ = exitStatus(status);
}

} // namespace ffserver
