// `ffserver serve` as a child process on loopback for a test: the one way tests start a server
// process and learn the ports it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// How the server is started, beyond its configuration.
struct ServeOptions {
    std::uint16_t port = 0; // TCP; 0: any free port
    bool discovery = false;
    std::uint16_t discoveryPort = 0; // UDP, with discovery; 0: any free port
    std::vector<std::string> extraArgs;
};

// Discovery on, on `port` (0: any free one).
inline ServeOptions withDiscovery(std::uint16_t port = 0) {
    ServeOptions options;
    options.discovery = true;
    options.discoveryPort = port;
    return options;
}

// A running `ffserver serve --config CONFIG` on 127.0.0.1, its standard error appended to
// `logFile`. The constructor blocks until the server's first line, "listening tcp=ADDRESS:PORT
// udp=PORT", and throws std::runtime_error with that line and the log when the process cannot
// start or says anything else. Destruction kills it (SIGKILL: a test that wants the server's
// own way out calls stop()). Not thread-safe.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& config, const std::filesystem::path& logFile,
                  ServeOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t discoveryPort() const { return udpPort_; } // 0 without discovery
    pid_t pid() const { return pid_; }
    // Whether the process still runs.
    bool alive() const;
    // From /proc: its threads now, and its resident memory in KiB (-1 when unknown).
    int threads() const;
    long residentKiB() const;
    // The whole log so far.
    std::string log() const;
    // Blocks until `done(log())` holds, woken by each write to the log, for at most `within`;
    // whether it came to hold.
    bool waitForLog(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // waitForLog until the log holds `text`.
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // SIGTERM, then blocks until the process exits (SIGKILL after 30 s); the status as
    // waitpid gives it, -1 when it was stopped already.
    int stop();
    // SIGKILL and reap; nothing when it was stopped already.
    void kill();

private:
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t udpPort_ = 0;
};

// The whole text of a file, such as a server's log ("" when it cannot be read).
std::string readTextFile(const std::filesystem::path& file);

} // namespace testing_support
