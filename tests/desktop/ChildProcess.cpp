// fork/exec child processes with piped output for the multi-process tests.
#include "tests/desktop/ChildProcess.h"

#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts a program with its output tied to a pipe and follows it from the parent. Bytes travel
// from the pipe through fill into buffer_, readLine cuts them into lines, and each line taken is
// also added to transcript_. Separately, wait polls for the child's end and keeps the code in
// exitCode_, which also tells signal and the destructor that the pid is no longer theirs to use.
extern char** environ;

namespace testutil {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Options& options, bool captureStderr) {
    int fds[2];
    // Close-on-exec drops both pipe ends in the started program; the copies dup2 makes do not
    // carry the flag, so its stdout stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Everything the child needs is prepared before fork: the child only makes system calls.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // "PATH=/bin" gives the name "PATH". Inherited entries that options.env replaces are
        // dropped here, so the name does not appear twice.
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = options.env.contains(name);
        for (const auto& u : options.unset)
            drop = drop || u == name;
        if (!drop)
            envStrings.push_back(entry);
    }
    for (const auto& [k, v] : options.env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into envStrings, so that vector must not change from here until execve.
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (captureStderr)
            ::dup2(fds[1], STDERR_FILENO);
        // Groups go first: once setuid has given up root, the process may no longer change them.
        if (options.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0))
            ::_exit(126);
        if (options.uid >= 0 && ::setuid(options.uid) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    // After wait has reaped the child, the system may give its pid to another process, so it must
    // not be killed then.
    if (!exitCode_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        ::close(out_);
}

// Moves at most one chunk of output into buffer_. False means timeout, end of output or a read
// error; after the last two out_ is -1 and later calls return at once.
bool ChildProcess::fill(std::chrono::milliseconds timeout) {
    if (out_ < 0)
        return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        // With "ab\ncd" buffered this returns "ab" and keeps "cd" until its newline arrives or
        // drain takes it. Buffered lines are returned even when the timeout is zero.
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            transcript_ += line + "\n";
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left))
            return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
    // One deadline covers all the lines read; those that don't match are consumed but stay in the
    // transcript.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = readLine(left);
        if (!line)
            return std::nullopt;
        if (line->rfind(prefix, 0) == 0)
            return line;
    }
}

void ChildProcess::drain(std::chrono::milliseconds timeout) {
    // The timeout starts afresh for each line.
    while (readLine(timeout)) {
    }
    // A last line without a newline is never returned by readLine, so it is added to the
    // transcript here.
    if (!buffer_.empty()) {
        transcript_ += buffer_;
        buffer_.clear();
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exitCode_)
        return exitCode_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child ended by SIGKILL (9) gives 128 + 9 = 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // The pace of asking for the child's end, up to the deadline: nothing signals it here.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::signal(int sig) {
    if (!exitCode_ && pid_ > 0)
        ::kill(pid_, sig);
}

} // namespace testutil
