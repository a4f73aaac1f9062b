// The UDP discovery responder.
#include "ffserver/net/DiscoveryResponder.h"

#include "wire/DiscoveryCodec.h"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>

namespace ffserver::net {

namespace {

// The broadcast address of the network `address` is on; unspecified when it has none.
asio::ip::address_v4 broadcastOf(const asio::ip::address_v4& address) {
    // This case is settled before the interface search, because a loopback interface usually
    // carries no broadcast flag and would be skipped below.
    if (address.is_loopback())
        return asio::ip::make_address_v4("127.255.255.255");
    asio::ip::address_v4 found;
    ifaddrs* all = nullptr;
    // On failure the result stays unspecified, and the constructor then binds the listening
    // address alone.
    if (::getifaddrs(&all) != 0)
        return found;
    for (const ifaddrs* i = all; i; i = i->ifa_next) {
        // An interface entry may have no address at all, so the null check must come before the
        // family is read. The flag matters because the broadcast field shares its storage with the
        // peer address of a point-to-point link.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
            !i->ifa_broadaddr)
            continue;
        const auto* own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (ntohl(own->sin_addr.s_addr) != address.to_uint())
            continue;
        const auto* broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
        // Copied out by value, since the list it points into is freed before the return.
        found = asio::ip::address_v4(ntohl(broadcast->sin_addr.s_addr));
        break;
    }
    ::freeifaddrs(all);
    return found;
}

} // namespace

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, const asio::ip::address& listenAddress,
                                       std::uint16_t port, std::string serverName,
                                       std::uint16_t tcpPort,
                                       std::function<void(const std::string&)> log,
                                       const util::Clock& clock)
    : clock_(clock), lastRefill_(clock.now()), log_(std::move(log)), malformedLog_(1, 10, clock) {
    asio::ip::address_v4 own;
    if (listenAddress.is_v4()) {
        own = listenAddress.to_v4();
    } else if (listenAddress.to_v6().is_loopback()) {
        own = asio::ip::address_v4::loopback();
    } else if (listenAddress.to_v6().is_unspecified()) {
        own = asio::ip::address_v4::any();
    } else if (listenAddress.to_v6().is_v4_mapped()) {
        own = asio::ip::make_address_v4(asio::ip::v4_mapped, listenAddress.to_v6());
    } else {
        throw std::invalid_argument("discovery answers over IPv4 only; the server listens on " +
                                    listenAddress.to_string());
    }
    loopbackOnly_ = own.is_loopback();
    std::vector<asio::ip::address_v4> binds{own};
    if (!own.is_unspecified())
        if (const auto broadcast = broadcastOf(own); !broadcast.is_unspecified())
            binds.push_back(broadcast);
    for (const auto& address : binds) {
        auto listener = std::make_unique<Listener>(io);
        listener->socket.open(asio::ip::udp::v4());
        // Has to be set before the bind to have an effect on it.
        listener->socket.set_option(asio::socket_base::reuse_address(true));
        // The first bind may take any free port; the broadcast one takes the same.
        const std::uint16_t wanted = listeners_.empty() ? port : this->port();
        listener->socket.bind(asio::ip::udp::endpoint(address, wanted));
        listeners_.push_back(std::move(listener));
    }
    wire::DiscoveryAnswer answer;
    answer.port = tcpPort;
    answer.serverName = std::move(serverName);
    answer_ = wire::encodeDiscoveryAnswer(answer);
    // Receiving starts only after every bind has succeeded, so a constructor that throws leaves no
    // pending handler pointing at this object.
    for (auto& listener : listeners_)
        receive(*listener);
}

// Tokens are refilled on demand from the time elapsed. After a burst has emptied the bucket, 100
// ms bring back 0.1 * 50 = 5 answers; a long silence brings back no more than kBurst.
bool DiscoveryResponder::withinRate() {
    // A token bucket: a forged sender address must not turn the server into an amplifier.
    const auto now = clock_.now();
    const double seconds = std::chrono::duration<double>(now - lastRefill_).count();
    // Moved on even when the query is refused, since that time has been credited already;
    // fractions of a token stay in tokens_.
    lastRefill_ = now;
    tokens_ = std::min(kBurst, tokens_ + seconds * kAnswersPerSecond);
    if (tokens_ < 1.0)
        return false;
    tokens_ -= 1.0;
    return true;
}

// Asks the socket, so it gives the real port even when the constructor was passed 0. Needs the
// first listener to be bound and still open.
std::uint16_t DiscoveryResponder::port() const {
    return listeners_.front()->socket.local_endpoint().port();
}

void DiscoveryResponder::close() {
    asio::error_code ec;
    for (auto& listener : listeners_)
        listener->socket.close(ec);
}

void DiscoveryResponder::receive(Listener& listener) {
    listener.socket.async_receive_from(
        asio::buffer(listener.buffer), listener.sender,
        [this, &listener](const asio::error_code& ec, std::size_t n) {
            // A datagram may have arrived just before close(), so its handler runs without an
            // error; the is_open() test keeps it from receiving again on a closed socket.
            if (ec == asio::error::operation_aborted || !listener.socket.is_open())
                return;
            if (!ec && wire::decodeDiscoveryQuery(listener.buffer, n)) {
                const auto from = listener.sender.address();
                // The sender is checked before the rate, so that queries from elsewhere spend none
                // of a loopback server's tokens.
                if ((!loopbackOnly_ || from.to_v4().is_loopback()) && withinRate()) {
                    asio::error_code sendError;
                    // Sent synchronously, before the next receive can overwrite the sender. A
                    // failed send just loses this one answer.
                    listeners_.front()->socket.send_to(asio::buffer(answer_), listener.sender, 0,
                                                       sendError);
                }
            } else if (!ec) {
                if (const auto line =
                        malformedLog_.pass("discovery: ignored a malformed datagram from " +
                                           listener.sender.address().to_string());
                    !line.empty())
                    log_(line);
            }
            // Also reached after a receive error other than an abort, so one failed receive does
            // not end the listening. Being last, it lets the listener's single buffer be reused.
            receive(listener);
        });
}

} // namespace ffserver::net
