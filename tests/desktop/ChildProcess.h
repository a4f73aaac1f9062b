// A child process for multi-process tests: started with fork/exec (optionally as another user),
// its stdout read line by line with a time limit, its end awaited with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testutil {

// How a child is started.
struct ChildOptions {
    // Added to (or replacing in) the test process's environment.
    std::map<std::string, std::string> env;
    // Variables removed from the child's environment.
    std::vector<std::string> unset;
    // Run as this uid/gid (the test must be root); -1 keeps the test's own.
    int uid = -1;
    int gid = -1;
};

class ChildProcess {
public:
    using Options = ChildOptions;

    // Starts `program` with `args`; stdout is piped to this object, stderr too when
    // `captureStderr`, else inherited. Throws std::runtime_error when fork or pipe fails; an exec
    // failure shows as exit code 127.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const Options& options = {}, bool captureStderr = false);
    // Kills the child (SIGKILL) if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of output, without its newline; nullopt at end of output or when none comes
    // within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with `prefix`; returns it, or nullopt on timeout or end.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout);
    // Everything read so far (all lines, each ending in '\n'), including what is still buffered.
    const std::string& transcript() const { return transcript_; }
    // Reads whatever output is available within `timeout` into the transcript.
    void drain(std::chrono::milliseconds timeout);

    // Waits for the child to end; its exit code, 128 + signal for a signal, nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);

private:
    bool fill(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string transcript_;
    std::optional<int> exitCode_;
};

} // namespace testutil
