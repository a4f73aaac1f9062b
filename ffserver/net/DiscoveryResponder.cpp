// The UDP discovery responder.
#include "ffserver/net/DiscoveryResponder.h"

#include "ffserver/net/DiscoveryCodec.h"

#include <algorithm>

namespace ffserver::net {

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, std::uint16_t port,
                                       std::string serverName, std::uint16_t tcpPort,
                                       bool loopbackOnly,
                                       std::function<void(const std::string&)> log)
    : socket_(io), loopbackOnly_(loopbackOnly), log_(std::move(log)) {
    socket_.open(asio::ip::udp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
    DiscoveryAnswer answer;
    answer.port = tcpPort;
    answer.serverName = std::move(serverName);
    answer_ = encodeDiscoveryAnswer(answer);
    receive();
}

bool DiscoveryResponder::withinRate() {
    // A token bucket: a forged sender address must not turn the server into an amplifier.
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - lastRefill_).count();
    lastRefill_ = now;
    tokens_ = std::min(kBurst, tokens_ + seconds * kAnswersPerSecond);
    if (tokens_ < 1.0)
        return false;
    tokens_ -= 1.0;
    return true;
}

std::uint16_t DiscoveryResponder::port() const {
    return socket_.local_endpoint().port();
}

void DiscoveryResponder::close() {
    asio::error_code ec;
    socket_.close(ec);
}

void DiscoveryResponder::receive() {
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_, [this](const asio::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket_.is_open())
                return;
            if (!ec && decodeDiscoveryQuery(buffer_, n)) {
                const auto from = sender_.address();
                if ((!loopbackOnly_ || from.to_v4().is_loopback()) && withinRate()) {
                    asio::error_code sendError;
                    socket_.send_to(asio::buffer(answer_), sender_, 0, sendError);
                }
            } else if (!ec) {
                log_("discovery: ignored a malformed datagram from " +
                     sender_.address().to_string());
            }
            receive();
        });
}

} // namespace ffserver::net
