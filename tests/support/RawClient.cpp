// The raw protocol client of the tests.
#include "tests/support/RawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

using namespace wire;

namespace {

sockaddr_in loopback(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    return a;
}

} // namespace

RawClient::RawClient(std::uint16_t port, const std::string& from, const std::string& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Port 0 lets the system choose the source port; binding before connecting is what makes the
    // server see `from` as the peer.
    const sockaddr_in source = loopback(from, 0);
    const sockaddr_in target = loopback(to, port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("connect from " + from + ": " + std::strerror(error));
    }
}

RawClient::~RawClient() {
    ::close(fd_);
}

// send() may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process.
bool RawClient::sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t RawClient::sendSome(const std::vector<std::uint8_t>& bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer and a failed connection both give 0, so the result does not tell them
    // apart.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

wire::Frame RawClient::readFrame() {
    wire::Frame frame;
    for (;;) {
        // The decoder is asked before the socket, since one recv() can bring several frames; the
        // rest stay in decoder_ for the next call.
        const auto result = decoder_.next(frame);
        if (result == wire::FrameDecoder::Result::Good)
            return frame;
        if (result == wire::FrameDecoder::Result::Bad)
            throw std::runtime_error("bad frame from the server: " + decoder_.error());
        pollfd wait{fd_, POLLIN, 0};
        // The 10 s start again with each chunk received, so they limit the silence between chunks
        // and not the time for a whole frame.
        if (::poll(&wait, 1, 10000) != 1)
            throw std::runtime_error("no answer from the server within 10 s");
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            throw std::runtime_error("the server closed the connection");
        decoder_.feed(buffer, static_cast<std::size_t>(n));
    }
}

// What arrives here is dropped without reaching decoder_, so a later readFrame() would miss it.
// The deadline is fixed at the start, so a server that keeps sending cannot prolong the wait.
bool RawClient::closedByServer(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts off fractions, so less than 1 ms left counts as expired, and a `within` of
        // zero gives false without a look at the socket.
        if (left.count() <= 0)
            return false;
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) != 1)
            return false;
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // An orderly close reads as 0 bytes and a reset as ECONNRESET; both count as closed. After
        // other errors the loop tries again until the deadline.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
}

} // namespace testing_support
