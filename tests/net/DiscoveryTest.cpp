// The discovery responder answers where the server listens and nowhere else, and a flood of
// junk datagrams does not flood the log.
#include "ffserver/engine/Engine.h"
#include "ffserver/net/Server.h"
#include "wire/DiscoveryCodec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ffserver::net {

using namespace wire;
namespace {

// Sends `datagram` to address:port from 127.0.0.1; the sender of the first answer within
// `waitMs`, or "" when none came.
std::string ask(const std::string& address, std::uint16_t port,
                const std::vector<std::uint8_t>& datagram, int waitMs = 1000) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target);
    std::string sender;
    pollfd wait{fd, POLLIN, 0};
    if (waitMs > 0 && ::poll(&wait, 1, waitMs) == 1) {
        std::uint8_t buffer[512];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        DiscoveryAnswer answer;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n > 0 && decodeDiscoveryAnswer(buffer, static_cast<std::size_t>(n), answer)) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            sender = text;
        }
    }
    ::close(fd);
    return sender;
}

TEST(Discovery, BoundToTheListeningAddressAndItsBroadcastOnly) {
    Engine engine(ServerConfig{});
    std::mutex mutex;
    std::string log;
    ServerOptions options;
    options.listenAddress = "127.0.0.1";
    options.port = 0;
    options.discoveryPort = 0;
    options.log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        log += line + "\n";
    };
    Server server(engine, UserStore{}, options);
    server.start();
    const auto port = server.discoveryPort();
    ASSERT_NE(port, 0);
    const auto query = encodeDiscoveryQuery();
    EXPECT_EQ(ask("127.0.0.1", port, query), "127.0.0.1");
    // The loopback broadcast reaches it, and the answer comes from where it listens.
    EXPECT_EQ(ask("127.255.255.255", port, query), "127.0.0.1");
    // Another loopback address is not the one it listens on.
    EXPECT_EQ(ask("127.0.0.2", port, query, 300), "");

    // Junk is logged, but not every datagram of a flood.
    for (int i = 0; i < 300; ++i)
        ask("127.0.0.1", port, {0xde, 0xad, 0xbe, 0xef}, 0);
    // UDP may drop the query while the junk still fills the socket's buffer (a busy machine
    // lets it fill); a client asks again, and so does this check.
    std::string answered;
    for (int attempt = 0; attempt < 5 && answered.empty(); ++attempt)
        answered = ask("127.0.0.1", port, query);
    EXPECT_EQ(answered, "127.0.0.1") << "still answering";
    server.stop();
    std::lock_guard lock(mutex);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("malformed datagram", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 30u) << log;
}

} // namespace
} // namespace ffserver::net
