// Publishes a window on the desktop bus and delivers its messages on the GUI thread.
#include "platform/DesktopWindow.h"

#include "platform/DesktopActivation.h"
#include "platform/DesktopChannel.h"
#include "platform/DesktopDirectory.h"
#include "platform/DesktopError.h"
#include "platform/DesktopFrame.h"
#include "platform/DesktopRegistry.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop {

namespace {

// Enough for every sender of a desktop at once; more are refused rather than exhausting fds.
constexpr std::size_t kMaxConnections = 64;
// A frame is at most a header and a token; a connection that buffers more is not a sender of ours.
constexpr std::size_t kMaxBuffered = 4 * (kFrameHeaderSize + kMaxActivationTokenLength);
// How long a window waits before it tries again to accept when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};

[[noreturn]] void fail(int err, const std::string& what) {
    throw OSError(err, what + ": " + std::strerror(err));
}

bool validClassName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxClassNameLength &&
           name.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

} // namespace

struct DesktopWindow::Connection {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    std::string buffer;
};

DesktopWindow::DesktopWindow(std::string className, Handler handler)
    : className_(std::move(className)), handler_(std::move(handler)),
      alive_(std::make_shared<bool>(true)) {
    if (!validClassName(className_))
        throw OSError(EINVAL, "Invalid window class name");
    errorSink_ = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "Unknown exception in a desktop message handler\n");
        }
    };

    dir_ = desktopDirectory();
    ensurePrivateDirectory(windowsDirectory(dir_));
    DesktopRegistry(dir_).update([this](RegistryTable& table) {
        id_ = table.nextWindowId++;
        return true;
    });

    try {
        const auto lockPath = windowLockPath(dir_, id_);
        lockFd_ =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0)
            fail(errno, "Cannot create the window lock " + lockPath.string());
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
            fail(errno, "Cannot lock the window lock " + lockPath.string());

        const auto socketPath = windowSocketPath(dir_, id_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath.string().size() >= sizeof addr.sun_path)
            fail(ENAMETOOLONG, "Cannot listen on " + socketPath.string());
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.string().size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd_ < 0)
            fail(errno, "Cannot create the window endpoint");
        if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            fail(errno, "Cannot bind the window endpoint " + socketPath.string());
        ::chmod(socketPath.c_str(), 0600);
        if (::listen(listenFd_, 64) != 0)
            fail(errno, "Cannot listen on " + socketPath.string());

        writeWindowRecord(dir_, WindowRecord{id_, className_, ::getpid()});
    } catch (...) {
        if (listenFd_ >= 0)
            ::close(listenFd_);
        ::unlink(windowSocketPath(dir_, id_).c_str());
        if (lockFd_ >= 0) {
            ::unlink(windowLockPath(dir_, id_).c_str());
            ::close(lockFd_);
        }
        throw;
    }

    listenNotifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read);
    QObject::connect(listenNotifier_, &QSocketNotifier::activated, [this] { acceptConnections(); });
}

DesktopWindow::~DesktopWindow() {
    *alive_ = false;
    while (!connections_.empty())
        closeConnection(connections_.begin()->first);
    listenNotifier_->setEnabled(false);
    listenNotifier_->deleteLater();
    // The record goes first, so that an enumeration never finds a record without its endpoint
    // while the lock still says the window lives.
    ::unlink(windowRecordPath(dir_, id_).c_str());
    ::unlink(windowSocketPath(dir_, id_).c_str());
    ::close(listenFd_);
    ::unlink(windowLockPath(dir_, id_).c_str());
    ::close(lockFd_);
}

void DesktopWindow::setErrorSink(ErrorSink sink) {
    errorSink_ = std::move(sink);
}

void DesktopWindow::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the connection stays pending and the notifier,
                // which fires for as long as one does, would call again at once and spin the
                // loop. Listen again a little later instead.
                listenNotifier_->setEnabled(false);
                QTimer::singleShot(kAcceptRetry, listenNotifier_,
                                   [alive = alive_, notifier = listenNotifier_] {
                                       if (*alive)
                                           notifier->setEnabled(true);
                                   });
            }
            return;
        }
        if (!peerIsSameUser(fd) || connections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(connection->notifier, &QSocketNotifier::activated,
                         [this, fd] { readConnection(fd); });
        connections_[fd] = std::move(connection);
    }
}

void DesktopWindow::closeConnection(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    // The notifier may be the one whose signal is running: delete it from the loop.
    it->second->notifier->setEnabled(false);
    it->second->notifier->deleteLater();
    ::close(fd);
    connections_.erase(it);
}

void DesktopWindow::readConnection(int fd) {
    const auto alive = alive_;
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    Connection& connection = *it->second;
    bool peerClosed = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            connection.buffer.append(buf, static_cast<std::size_t>(n));
            if (connection.buffer.size() > kMaxBuffered)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        peerClosed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    for (;;) {
        Frame frame;
        std::size_t consumed = 0;
        const auto status = decodeFrame(connection.buffer, frame, consumed);
        if (status == DecodeStatus::Bad) {
            closeConnection(fd);
            return;
        }
        if (status == DecodeStatus::NeedMore)
            break;
        connection.buffer.erase(0, consumed);
        dispatch(fd, frame);
        if (!*alive || !connections_.contains(fd))
            return;
    }
    if (peerClosed || connection.buffer.size() > kMaxBuffered)
        closeConnection(fd);
}

void DesktopWindow::dispatch(int fd, const Frame& frame) {
    const auto alive = alive_;
    QSocketNotifier* notifier = connections_.at(fd)->notifier;
    // Nested event loops in the handler (a modal box) must not deliver this connection again
    // before this frame is answered.
    notifier->setEnabled(false);

    Message message{frame.message, frame.wParam, frame.lParam, 0};
    std::exception_ptr error;
    if (frame.window == id_) {
        ActivationTokenScope token(frame.activationToken);
        try {
            handler_(message);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!*alive)
        return;
    if (frame.kind == Frame::Kind::Send) {
        const std::string answer = encodeAnswer({frame.seq, message.result});
        // 20 bytes into an empty socket buffer; a sender that gave up has closed, which is fine.
        [[maybe_unused]] const auto n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (error) {
        notifier->setEnabled(false);
        errorSink_(error);
        if (!*alive)
            return;
    }
    if (connections_.contains(fd))
        notifier->setEnabled(true);
}

} // namespace desktop
