// Sends and posts frames to a window's Unix socket endpoint.
#include "platform/DesktopChannel.h"

#include "platform/DesktopError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Writing a post must not hang on a receiver that stopped reading.
constexpr std::chrono::milliseconds kPostWriteBound{2000};

class Socket {
public:
    // The socket is non-blocking, so send and recv return EAGAIN and the waiting is left to poll,
    // which can be given a limit. A failed socket() leaves -1 here, and connectTo reports it.
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Milliseconds for poll: -1 (no limit) without a deadline.
int remainingMs(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    // The cast drops the fraction: with 0.6 ms left it gives 0, which both callers take as time
    // run out. A deadline already past is clamped to 0, because a negative value would make poll
    // wait without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool connectTo(const Socket& s, const std::filesystem::path& path) {
    if (s.fd() < 0) {
        setLastError(errno);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The terminating zero must fit too, hence >=: with the 108-byte sun_path of Linux, the
    // longest path accepted is 107 bytes. A longer one is refused rather than cut, as a cut path
    // would name another endpoint.
    if (p.size() >= sizeof addr.sun_path) {
        setLastError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // A Unix socket connects at once or not at all (EAGAIN: the backlog of a window that has
    // stopped accepting is full), so there is no connect in progress to wait for.
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        setLastError(errno);
        return false;
    }
    // This comes before the first byte is written, so the frame and its activation token are not
    // sent to an endpoint of another user.
    if (!peerIsSameUser(s.fd())) {
        setLastError(EPERM);
        return false;
    }
    return true;
}

bool writeAll(const Socket& s, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a receiver that has closed show up as EPIPE instead of a SIGPIPE,
        // which by default ends the process. send may take only part of the bytes, so `done`
        // advances by what it took.
        const ssize_t n = ::send(s.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{s.fd(), POLLOUT, 0};
            // The deadline is looked at only when the socket cannot take more, so a frame that
            // fits at once goes out even with a timeout of zero.
            const int left = remainingMs(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0) {
                setLastError(ETIMEDOUT);
                return false;
            }
            continue;
        }
        setLastError(n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

} // namespace

bool peerIsSameUser(int fd) noexcept {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

std::optional<std::int64_t> sendFrame(const std::filesystem::path& socketPath, const Frame& frame,
                                      std::chrono::milliseconds timeout) noexcept {
    try {
        // Without a time limit, only writing the frame is bounded: a live receiver reads it.
        const std::optional<Clock::time_point> deadline =
            timeout < std::chrono::milliseconds::zero()
                ? std::nullopt
                : std::optional<Clock::time_point>(Clock::now() + timeout);
        Socket s;
        if (!connectTo(s, socketPath) ||
            !writeAll(s, encodeFrame(frame), deadline.value_or(Clock::now() + kPostWriteBound)))
            return std::nullopt;
        std::string received;
        char buf[kAnswerSize];
        for (;;) {
            pollfd p{s.fd(), POLLIN, 0};
            const int left = remainingMs(deadline);
            const int ready = left == 0 ? 0 : ::poll(&p, 1, left);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                setLastError(ETIMEDOUT);
                return std::nullopt;
            }
            // Asks only for the bytes still missing: after 12 of the 20 it asks for 8. The count
            // cannot reach 0, because 20 bytes decode as Good or Bad and either one leaves the
            // loop.
            const ssize_t n = ::recv(s.fd(), buf, kAnswerSize - received.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                setLastError(n < 0 ? errno : ECONNRESET);
                return std::nullopt;
            }
            received.append(buf, static_cast<std::size_t>(n));
            Answer answer;
            const auto status = decodeAnswer(received, answer);
            if (status == DecodeStatus::NeedMore)
                continue;
            if (status == DecodeStatus::Bad || answer.seq != frame.seq) {
                setLastError(EPROTO);
                return std::nullopt;
            }
            return answer.result;
        }
    } catch (const std::exception&) {
        // Encoding and buffering allocate memory; an exception leaving this noexcept function
        // would end the process, so it becomes an error code.
        setLastError(ENOMEM);
        return std::nullopt;
    }
}

bool postFrame(const std::filesystem::path& socketPath, const Frame& frame) noexcept {
    try {
        Socket s;
        // True means that the kernel accepted the whole frame, not that the receiver has read it.
        return connectTo(s, socketPath) &&
               writeAll(s, encodeFrame(frame), Clock::now() + kPostWriteBound);
    } catch (const std::exception&) {
        setLastError(ENOMEM);
        return false;
    }
}

} // namespace desktop
