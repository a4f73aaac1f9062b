// The discovery responder answers where the server listens and nowhere else, within its rate,
// and a flood of junk datagrams does not flood the log.
#include "ffserver/engine/Engine.h"
#include "ffserver/net/Server.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/ManualClock.h"
#include "wire/DiscoveryCodec.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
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

// ask() a discovery query again until it is answered: UDP may drop a query while a flood
// still fills the socket's buffer (a busy machine lets it fill), and a client asks again too.
std::string askUntilAnswered(std::uint16_t port) {
    std::string answered;
    for (int attempt = 0; attempt < 5 && answered.empty(); ++attempt)
        answered = ask("127.0.0.1", port, encodeDiscoveryQuery());
    return answered;
}

// The server's discovery on loopback, on a clock the test moves, its log recorded.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.listenAddress = "127.0.0.1";
        options.port = 0;
        options.discoveryPort = 0;
        options.log = log_.sink();
        options.clock = &clock_;
        server_ = std::make_unique<Server>(engine_, UserStore{}, options);
        server_->start();
        port_ = server_->discoveryPort();
        ASSERT_NE(port_, 0);
    }

    testing_support::ManualClock clock_;
    testing_support::LogRecorder log_;
    Engine engine_{ServerConfig{}};
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(Discovery, BoundToTheListeningAddressAndItsBroadcastOnly) {
    const auto query = encodeDiscoveryQuery();
    EXPECT_EQ(ask("127.0.0.1", port_, query), "127.0.0.1");
    // The loopback broadcast reaches it, and the answer comes from where it listens.
    EXPECT_EQ(ask("127.255.255.255", port_, query), "127.0.0.1");
    // Another loopback address is not the one it listens on: the port is free there, which
    // it would not be with the responder bound to it or to every address.
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(other);
}

// Junk is logged, but not every datagram of a flood: ten lines at once, then one a second,
// which tells how many were left out.
TEST_F(Discovery, JunkIsLoggedAtARate) {
    for (int i = 0; i < 30; ++i)
        ask("127.0.0.1", port_, {0xde, 0xad, 0xbe, 0xef}, 0);
    // A query answered is a marker: the junk sent before it has been read.
    EXPECT_EQ(askUntilAnswered(port_), "127.0.0.1");
    const std::size_t logged = log_.count("malformed datagram");
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, 10u) << log_.text();
    clock_.advance(std::chrono::seconds(1));
    ask("127.0.0.1", port_, {0xde, 0xad}, 0);
    EXPECT_TRUE(log_.waitFor("more like it, not logged)")) << log_.text();
    EXPECT_EQ(log_.count("malformed datagram"), logged + 1);
}

// At most 100 answers at once, then 50 a second: a forged sender cannot make the server an
// amplifier. Answers of one socket arrive in order, so a later query's answer shows that an
// earlier one was dropped, not late.
TEST_F(Discovery, AnswersAtARate) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto query = encodeDiscoveryQuery();
    auto send = [&] {
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
    };
    auto answered = [&](int waitMs) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, waitMs) != 1)
            return false;
        std::uint8_t buffer[512];
        return ::recv(fd, buffer, sizeof buffer, 0) > 0;
    };
    for (int i = 0; i < 100; ++i) {
        send();
        ASSERT_TRUE(answered(5000)) << "query " << i;
    }
    send(); // the 101st, with the burst spent and the clock still
    clock_.advance(std::chrono::milliseconds(30)); // one answer's worth at 50 a second, and a half
    send();
    EXPECT_TRUE(answered(5000)) << "the marker query";
    EXPECT_FALSE(answered(0)) << "the 101st was answered too";
    ::close(fd);
}

} // namespace
} // namespace ffserver::net
