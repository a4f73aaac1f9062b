// When the process can make no more threads, a new connection is turned away and the server
// goes on: once threads can be made again, the next client is served.
#include "ffserver/engine/Engine.h"
#include "ffserver/net/Server.h"
#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ffserver::net {

using namespace wire;
namespace {

// Connects, says hello and gives the result of the answer; -1 when the server closed the
// connection without one, -2 when it did not answer within 5 s.
int helloResult(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    const auto hello = frameOf(Hello{"probe"});
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    FrameDecoder decoder;
    Frame frame;
    int result = -2;
    while (result == -2) {
        if (decoder.next(frame) == FrameDecoder::Result::Good) {
            result = HelloAnswer::decode(frame.body).result;
            break;
        }
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1)
            break;
        std::uint8_t buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            result = -1;
            break;
        }
        decoder.feed(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

TEST(ServerWithoutThreads, ConnectionWithoutAThreadIsTurnedAwayAndTheServerGoesOn) {
    // In a child process: the limit on threads holds for the whole process, and root is not
    // held to it, so the child becomes nobody first.
    const pid_t pid = ::fork();
    if (pid == 0) {
        Engine engine(ServerConfig{});
        ServerOptions options;
        options.port = 0;
        options.discovery = false;
        Server server(engine, UserStore{}, options);
        server.start();
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(91);
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        const rlimit none{1, limit.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            ::_exit(92);
        try {
            std::thread probe([] {});
            probe.join();
            ::_exit(93); // the limit is not enforced here
        } catch (const std::system_error&) {
        }
        if (helloResult(server.port()) != -1)
            ::_exit(1);
        const rlimit again{std::min<rlim_t>(limit.rlim_max, 4096), limit.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &again) != 0)
            ::_exit(94);
        if (helloResult(server.port()) != kOk)
            ::_exit(2);
        server.stop();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the server process died";
    if (WEXITSTATUS(status) == 93)
        GTEST_SKIP() << "this machine does not enforce the process limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace ffserver::net
