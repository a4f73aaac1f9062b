// The pg_repack client program, run as a child process of the task that packs online.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ffserver {

// One run of a program with an argument vector of our making (no shell), its standard input
// /dev/null and its standard output and error read as lines through one pipe. The child is
// killed when the thread that started it dies (PR_SET_PDEATHSIG), so a server that is killed
// takes its pg_repack along. Not thread-safe: the task's thread owns it. Never throws but for
// memory.
class PostgresRepackChild {
public:
    PostgresRepackChild() = default;
    // Kills the child and waits for it when it still runs.
    ~PostgresRepackChild();
    PostgresRepackChild(const PostgresRepackChild&) = delete;
    PostgresRepackChild& operator=(const PostgresRepackChild&) = delete;

    // Starts `program` with `args` (without the program's own name) in our environment with
    // `environment` (NAME, value) set on top of it. False with `why` when it cannot start (no
    // such program, no process); a program that starts and then fails shows in exitCode.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& environment,
               std::string& why);

    // The whole lines the child wrote, waiting up to `wait` for the first one. Blocks at most
    // `wait`; after the child has ended, the lines it left are still given.
    std::vector<std::string> readLines(std::chrono::milliseconds wait);

    // Whether the child has ended (without blocking); `exitCode` is its exit status, or 128
    // plus the signal that ended it.
    bool ended(int& exitCode);

    // Kills the child (SIGKILL) and waits for it. Nothing when it has ended.
    void kill();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1; // the reading end of the pipe
    bool reaped_ = false;
    int exitCode_ = -1;
    std::string pending_; // a line not yet ended by its newline
};

} // namespace ffserver
