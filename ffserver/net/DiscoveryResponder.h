// Answers the clients' UDP discovery queries with this server's name and TCP port.
#pragma once

#include "ffserver/net/LogRateLimit.h"
#include "util/Clock.h"

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ffserver::net {

// Bound where the server listens, never wider: to the listening address itself and to the
// broadcast address of its network (127.255.255.255 for loopback), or to every IPv4 address
// when the server listens on every address. Both with address reuse, so that several servers
// on one host share the port and each sees a broadcast query (a query sent to
// 127.255.255.255 reaches every loopback server on the host; one sent to 127.0.0.1 only one
// of them). Answers go out from the listening address, which the client then connects to.
// A loopback server answers loopback senders only. Answers at most 50 queries a second
// (bursts of 100) and logs malformed datagrams at most about once a second. Runs on the
// io_context's thread. Its rates go by `clock` (not owned; must outlive the responder).
class DiscoveryResponder {
public:
    // Binds at once; throws std::system_error when the port cannot be bound, and
    // std::invalid_argument for an IPv6 listening address other than :: and ::1 (discovery
    // speaks IPv4 only).
    DiscoveryResponder(asio::io_context& io, const asio::ip::address& listenAddress,
                       std::uint16_t port, std::string serverName, std::uint16_t tcpPort,
                       std::function<void(const std::string&)> log,
                       const util::Clock& clock = util::steadyClock());
    std::uint16_t port() const;
    void close();

private:
    struct Listener {
        explicit Listener(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        asio::ip::udp::endpoint sender;
        std::uint8_t buffer[512];
    };
    void receive(Listener& listener);
    bool withinRate();
    static constexpr double kAnswersPerSecond = 50;
    static constexpr double kBurst = 100;
    const util::Clock& clock_;
    double tokens_ = kBurst;
    util::Clock::TimePoint lastRefill_;
    // The first is bound to the listening address and sends every answer.
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::uint8_t> answer_;
    bool loopbackOnly_ = false;
    std::function<void(const std::string&)> log_;
    LogRateLimit malformedLog_;
};

} // namespace ffserver::net
