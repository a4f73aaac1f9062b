// Helpers of the network tests: a raw protocol client that can speak from any loopback
// address, and `ffserver serve` as a child process with its thread and memory figures.
#pragma once

#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ffserver::net::test {

// One TCP connection to a server on loopback, from the loopback address `from` (other
// addresses than 127.0.0.1 stand for other peers). Blocking calls with a 10 s guard; they
// throw std::runtime_error when the server does not answer or closes.
class RawClient {
public:
    RawClient(std::uint16_t port, const std::string& from = "127.0.0.1",
              const std::string& to = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends all of `bytes`; false when the server has closed the connection.
    bool sendBytes(const std::vector<std::uint8_t>& bytes);
    // Sends what the socket takes now without waiting; the bytes it took.
    std::size_t sendSome(const std::vector<std::uint8_t>& bytes);
    // Sends the request's frame and reads the answer frame.
    template <class Answer, class Request> Answer call(const Request& request) {
        if (!sendBytes(wire::frameOf(request)))
            throw std::runtime_error("the server closed the connection");
        const wire::Frame frame = readFrame();
        if (frame.type != Answer::kType)
            throw std::runtime_error("unexpected answer " +
                                     wire::messageTypeName(static_cast<std::uint8_t>(frame.type)));
        return Answer::decode(frame.body);
    }
    // The next frame from the server.
    wire::Frame readFrame();
    // Whether the server closes the connection within `within` (reading and dropping what
    // it sends meanwhile).
    bool closedByServer(std::chrono::milliseconds within = std::chrono::seconds(10));

private:
    int fd_ = -1;
    wire::FrameDecoder decoder_;
};

// `ffserver serve --config CONFIG --port 0 --no-discovery` (or with the discovery port
// given) as a child process, its log in `logFile`. Throws std::runtime_error when it does
// not start. Stopped with SIGTERM when destroyed.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& config, const std::filesystem::path& logFile,
                  std::vector<std::string> extraArgs = {"--no-discovery"});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Whether the process still runs.
    bool alive() const;
    // From /proc: its threads now, and its resident memory in KiB.
    int threads() const;
    long residentKiB() const;
    std::string log() const;
    // SIGTERM and wait; the exit code (-1 when it did not exit normally).
    int stop();

private:
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace ffserver::net::test
