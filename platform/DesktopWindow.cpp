// Publishes a window on the desktop bus and delivers its messages on the GUI thread.
#include "platform/DesktopWindow.h"

#include "platform/DesktopActivation.h"
#include "platform/DesktopChannel.h"
#include "platform/DesktopDeliveryHold.h"
#include "platform/DesktopDirectory.h"
#include "platform/DesktopError.h"
#include "platform/DesktopFrame.h"
#include "platform/DesktopRegistry.h"

#include <QMetaObject>
#include <QObject>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace desktop {

namespace {

// Enough for every sender of a desktop at once; more are refused rather than exhausting fds.
constexpr std::size_t kMaxConnections = 64;
// A frame is at most a header and a token; a connection that buffers more is not a sender of ours.
constexpr std::size_t kMaxBuffered = 4 * (kFrameHeaderSize + kMaxActivationTokenLength);
// How long the bus waits before it tries again to accept when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{100};

[[noreturn]] void fail(int err, const std::string& what) {
    throw OSError(err, what + ": " + std::strerror(err));
}

bool validClassName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxClassNameLength &&
           name.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

void sendAnswer(int fd, std::uint32_t seq, std::int64_t result) {
    const std::string answer = encodeAnswer({seq, result});
    // 20 bytes into an empty socket buffer; a sender that gave up has closed, which is fine.
    [[maybe_unused]] const auto n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

} // namespace

// The endpoint and its connections, served by the bus thread. The GUI thread touches only a
// connection it was handed (busy), to answer it, and the stop flag.
struct DesktopWindow::Bus {
    struct Connection {
        std::string buffer;
        bool busy = false; // a frame of it is with the GUI thread; no other is read meanwhile
        bool peerClosed = false;
    };
    using Forward = std::function<void(int fd, const Frame& frame)>;

    std::mutex mutex;
    bool stopping = false;
    std::map<int, Connection> connections;
    std::map<std::uint32_t, std::int64_t> fixedAnswers;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    void run(WindowId id, const Forward& forward);
    bool acceptConnections();
    void readConnection(int fd, WindowId id, const Forward& forward);
    void serveFrames(int fd, WindowId id, const Forward& forward);
    void closeConnection(int fd);
    // GUI thread: answers the frame it was handed and gives the connection back to the bus.
    void complete(int fd, const Frame& frame, std::int64_t result);
};

void DesktopWindow::Bus::run(WindowId id, const Forward& forward) {
    using Clock = std::chrono::steady_clock;
    bool acceptPaused = false;
    Clock::time_point acceptPausedUntil{};
    for (;;) {
        std::vector<pollfd> fds;
        {
            const std::lock_guard lock(mutex);
            if (stopping)
                return;
            // A connection that was handed back may hold frames read while it was busy.
            std::vector<int> idle;
            for (const auto& [fd, connection] : connections)
                if (!connection.busy)
                    idle.push_back(fd);
            for (int fd : idle)
                serveFrames(fd, id, forward);
            fds.push_back({wakeFd, POLLIN, 0});
            if (acceptPaused && Clock::now() >= acceptPausedUntil)
                acceptPaused = false;
            if (!acceptPaused)
                fds.push_back({listenFd, POLLIN, 0});
            for (const auto& [fd, connection] : connections)
                if (!connection.busy)
                    fds.push_back({fd, POLLIN, 0});
        }
        const int timeout = acceptPaused ? static_cast<int>(kAcceptRetry.count()) : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready <= 0)
            continue; // EINTR, or the pause to accept again is over
        const std::lock_guard lock(mutex);
        if (stopping)
            return;
        for (const pollfd& p : fds) {
            if (p.revents == 0)
                continue;
            if (p.fd == wakeFd) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wakeFd, &count, sizeof count);
            } else if (p.fd == listenFd) {
                // Out of descriptors or memory: the connection stays pending and poll would
                // report it again at once and spin. Listen again a little later instead.
                if (!acceptConnections()) {
                    acceptPaused = true;
                    acceptPausedUntil = Clock::now() + kAcceptRetry;
                }
            } else {
                readConnection(p.fd, id, forward);
            }
        }
    }
}

bool DesktopWindow::Bus::acceptConnections() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (!peerIsSameUser(fd) || connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        connections[fd] = Connection{};
    }
}

void DesktopWindow::Bus::readConnection(int fd, WindowId id, const Forward& forward) {
    const auto it = connections.find(fd);
    if (it == connections.end() || it->second.busy)
        return;
    Connection& connection = it->second;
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
        connection.peerClosed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    serveFrames(fd, id, forward);
}

void DesktopWindow::Bus::serveFrames(int fd, WindowId id, const Forward& forward) {
    const auto it = connections.find(fd);
    if (it == connections.end())
        return;
    Connection& connection = it->second;
    while (!connection.busy) {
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
        const bool send = frame.kind == Frame::Kind::Send;
        if (frame.window != id) {
            if (send)
                sendAnswer(fd, frame.seq, 0);
            continue;
        }
        if (const auto fixed = fixedAnswers.find(frame.message);
            send && frame.message != 0 && fixed != fixedAnswers.end()) {
            sendAnswer(fd, frame.seq, fixed->second);
            continue;
        }
        connection.busy = true;
        forward(fd, frame);
    }
    if (!connection.busy && (connection.peerClosed || connection.buffer.size() > kMaxBuffered))
        closeConnection(fd);
}

void DesktopWindow::Bus::closeConnection(int fd) {
    if (connections.erase(fd) != 0)
        ::close(fd);
}

void DesktopWindow::Bus::complete(int fd, const Frame& frame, std::int64_t result) {
    {
        const std::lock_guard lock(mutex);
        if (stopping)
            return;
        const auto it = connections.find(fd);
        if (it == connections.end())
            return;
        if (frame.kind == Frame::Kind::Send)
            sendAnswer(fd, frame.seq, result);
        it->second.busy = false;
    }
    wake();
}

DesktopWindow::DesktopWindow(std::string className, Handler handler,
                             const FixedAnswers& fixedAnswers)
    : className_(std::move(className)), handler_(std::move(handler)),
      bus_(std::make_shared<Bus>()) {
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

    Bus& bus = *bus_;
    for (const auto& [msg, result] : fixedAnswers)
        if (msg != 0)
            bus.fixedAnswers[msg] = result;
    try {
        const auto lockPath = windowLockPath(dir_, id_);
        bus.lockFd =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (bus.lockFd < 0)
            fail(errno, "Cannot create the window lock " + lockPath.string());
        if (::flock(bus.lockFd, LOCK_EX | LOCK_NB) != 0)
            fail(errno, "Cannot lock the window lock " + lockPath.string());

        const auto socketPath = windowSocketPath(dir_, id_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socketPath.string().size() >= sizeof addr.sun_path)
            fail(ENAMETOOLONG, "Cannot listen on " + socketPath.string());
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.string().size() + 1);
        bus.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (bus.listenFd < 0)
            fail(errno, "Cannot create the window endpoint");
        if (::bind(bus.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            fail(errno, "Cannot bind the window endpoint " + socketPath.string());
        ::chmod(socketPath.c_str(), 0600);
        if (::listen(bus.listenFd, 64) != 0)
            fail(errno, "Cannot listen on " + socketPath.string());
        bus.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (bus.wakeFd < 0)
            fail(errno, "Cannot create the window's wake-up event");

        receiver_ = new QObject;
        // Frames for the handler go to the GUI thread through the receiver's queue, and are
        // dropped with it.
        const auto forward = [bus = bus_, receiver = receiver_, this](int fd, const Frame& frame) {
            std::function<void()> delivery = [bus, this, fd, frame] {
                {
                    const std::lock_guard lock(bus->mutex);
                    if (bus->stopping)
                        return;
                }
                deliver(fd, frame);
            };
            QMetaObject::invokeMethod(
                receiver,
                [receiver, delivery] {
                    // Kept back while the GUI thread only redraws; handed on when it ends.
                    if (!DesktopDeliveryHold::KeepBack(receiver, delivery))
                        delivery();
                },
                Qt::QueuedConnection);
        };
        try {
            bus.thread = std::thread([&bus, id = id_, forward] { bus.run(id, forward); });
        } catch (const std::system_error& e) {
            fail(e.code().value(), "Cannot start the window's thread");
        }

        writeWindowRecord(dir_, WindowRecord{id_, className_, ::getpid()});
    } catch (...) {
        if (bus.thread.joinable()) {
            {
                const std::lock_guard lock(bus.mutex);
                bus.stopping = true;
            }
            bus.wake();
            bus.thread.join();
        }
        delete receiver_;
        if (bus.wakeFd >= 0)
            ::close(bus.wakeFd);
        if (bus.listenFd >= 0)
            ::close(bus.listenFd);
        ::unlink(windowSocketPath(dir_, id_).c_str());
        if (bus.lockFd >= 0) {
            ::unlink(windowLockPath(dir_, id_).c_str());
            ::close(bus.lockFd);
        }
        throw;
    }
}

DesktopWindow::~DesktopWindow() {
    Bus& bus = *bus_;
    {
        const std::lock_guard lock(bus.mutex);
        bus.stopping = true;
    }
    bus.wake();
    bus.thread.join();
    for (const auto& [fd, connection] : bus.connections)
        ::close(fd);
    bus.connections.clear();
    // The record goes first, so that an enumeration never finds a record without its endpoint
    // while the lock still says the window lives.
    ::unlink(windowRecordPath(dir_, id_).c_str());
    ::unlink(windowSocketPath(dir_, id_).c_str());
    ::close(bus.listenFd);
    ::close(bus.wakeFd);
    ::unlink(windowLockPath(dir_, id_).c_str());
    ::close(bus.lockFd);
    // The destructor may run inside deliver() (a handler that withdraws its own window), which
    // runs on the receiver: delete it from the loop.
    receiver_->deleteLater();
}

void DesktopWindow::setFixedAnswer(std::uint32_t msg, std::int64_t result) {
    if (msg == 0)
        return;
    const std::lock_guard lock(bus_->mutex);
    bus_->fixedAnswers[msg] = result;
}

void DesktopWindow::setErrorSink(ErrorSink sink) {
    errorSink_ = std::move(sink);
}

void DesktopWindow::deliver(int fd, const Frame& frame) {
    // The handler may destroy this window; the bus outlives it, and says so.
    const std::shared_ptr<Bus> bus = bus_;
    Message message{frame.message, frame.wParam, frame.lParam, 0};
    std::exception_ptr error;
    {
        ActivationTokenScope token(frame.activationToken);
        try {
            handler_(message);
        } catch (...) {
            error = std::current_exception();
        }
    }
    {
        const std::lock_guard lock(bus->mutex);
        if (bus->stopping)
            return;
    }
    bus->complete(fd, frame, message.result);
    if (error)
        errorSink_(error);
}

} // namespace desktop
