// Answers the clients' UDP discovery queries with this server's name and TCP port.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ffserver::net {

// Bound to the discovery port on all IPv4 addresses with address reuse, so that several
// servers on one host share the port and each sees a broadcast query (a query sent to
// 127.255.255.255 reaches every server on the host; one sent to 127.0.0.1 only one of them).
// When `loopbackOnly`, queries from other hosts go unanswered: a server listening only on
// loopback cannot be reached from them anyway. Answers at most 50 queries a second (bursts
// of 100). Runs on the io_context's thread.
class DiscoveryResponder {
public:
    // Binds at once; throws std::system_error when the port cannot be bound.
    DiscoveryResponder(asio::io_context& io, std::uint16_t port, std::string serverName,
                       std::uint16_t tcpPort, bool loopbackOnly,
                       std::function<void(const std::string&)> log);
    std::uint16_t port() const;
    void close();

private:
    void receive();
    bool withinRate();
    static constexpr double kAnswersPerSecond = 50;
    static constexpr double kBurst = 100;
    double tokens_ = kBurst;
    std::chrono::steady_clock::time_point lastRefill_ = std::chrono::steady_clock::now();
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    std::uint8_t buffer_[512];
    std::vector<std::uint8_t> answer_;
    bool loopbackOnly_;
    std::function<void(const std::string&)> log_;
};

} // namespace ffserver::net
