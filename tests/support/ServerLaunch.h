// Starting a real `ffserver serve` for a test and learning the ports it took.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A started server: its process and the TCP and UDP ports its first line named.
struct LaunchedServer {
    pid_t pid = -1;
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;
};

// Runs `args` (args[0] the program) with standard error appended to `logFile`, and blocks
// until its first line on standard output, which must be "listening tcp=ADDRESS:PORT
// udp=PORT". Throws std::runtime_error with that line and the log when the process cannot
// start or says anything else; the process is killed and reaped then. The caller owns the
// process of a returned server.
LaunchedServer launchListeningServer(std::vector<std::string> args,
                                     const std::filesystem::path& logFile);

// The whole text of a server's log file ("" when it cannot be read).
std::string readServerLog(const std::filesystem::path& logFile);

} // namespace testing_support
