// Serving one client connection: the logon exchange, then requests to the engine.
#include "ffserver/net/Connection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace ffserver::net {

namespace {

constexpr int kMaxLogonsPerConnection = 5;
// A peer must say hello and log on within this time; afterwards it may idle. A person types
// the password into the client's logon dialog meanwhile, so it is as long as sshd's default.
constexpr int kLogonWindowSeconds = 120;

// A peer's text as it may appear in the log: short, one line, printable.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 64))
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

void setReceiveTimeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool isLoopback(const asio::ip::address& a) {
    if (a.is_v4())
        return a.to_v4().is_loopback();
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_loopback())
            return true;
        if (v6.is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    }
    return false;
}

} // namespace

Connection::Connection(asio::ip::tcp::socket socket, ServerContext& context)
    : socket_(std::move(socket)), context_(context) {
    asio::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        peerAddress_ = remote.address().to_string();
        peer_ = peerAddress_ + ":" + std::to_string(remote.port());
        peerIsLoopback_ = isLoopback(remote.address());
    } else {
        peer_ = peerAddress_ = "unknown peer";
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // This thread owns the socket and blocks on it: plain blocking system calls, one per
    // read or write, whatever mode the acceptor left the descriptor in.
    const int fd = socket_.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    setReceiveTimeout(fd, kLogonWindowSeconds);
}

void Connection::stop() {
    stopping_ = true;
    // Only the kernel side of the socket is touched here, which wakes the blocked read; the
    // descriptor stays open until the socket is destroyed after run() has returned.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

bool Connection::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::waitUntil(FailureThrottle::Clock::time_point when) {
    while (!stopping_ && FailureThrottle::Clock::now() < when)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Connection::run() {
    try {
        client_ = context_.engine.connectClient(peer_);
        registered_ = true;
        context_.log(peer_ + ": connected");
        std::uint8_t buffer[16 * 1024];
        std::string why;
        bool open = true;
        while (open && !stopping_) {
            const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const bool late = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                why = (n == 0 || stopping_) ? "disconnected"
                      : late ? "no logon within " + std::to_string(kLogonWindowSeconds) + " s"
                             : std::strerror(errno);
                break;
            }
            decoder_.feed(buffer, static_cast<std::size_t>(n));
            Frame frame;
            for (;;) {
                const auto result = decoder_.next(frame);
                if (result == FrameDecoder::Result::NeedMore)
                    break;
                if (result == FrameDecoder::Result::Bad) {
                    why = "malformed frame: " + decoder_.error();
                    open = false;
                    break;
                }
                if (!handle(frame, why)) {
                    open = false;
                    break;
                }
            }
        }
        context_.log(peer_ + ": connection closed (" +
                     (stopping_     ? "server stopping"
                      : why.empty() ? "peer went away"
                                    : why) +
                     ")");
    } catch (const std::exception& e) {
        context_.log(peer_ + ": connection closed (" + e.what() + ")");
    } catch (...) {
        context_.log(peer_ + ": connection closed (unknown failure)");
    }
    if (registered_)
        context_.engine.releaseClient(client_);
    // Shut down, not closed: stop() may still touch the descriptor from another thread, so
    // it stays ours until the server reaps this connection and destroys the socket.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    finished_ = true;
}

bool Connection::handle(const Frame& frame, std::string& why) {
    try {
        switch (state_) {
        case State::AwaitHello:
            if (frame.type != MessageType::Hello)
                break;
            return handleHello(frame, why);
        case State::AwaitLogonStart:
            if (frame.type != MessageType::LogonStart)
                break;
            return handleLogonStart(frame);
        case State::AwaitLogonProof:
            if (frame.type != MessageType::LogonProof)
                break;
            return handleLogonProof(frame, why);
        case State::Ready:
            return handleRequest(frame, why);
        }
        why = "unexpected " + messageTypeName(static_cast<std::uint8_t>(frame.type));
        return false;
    } catch (const ProtocolError& e) {
        why =
            "malformed " + messageTypeName(static_cast<std::uint8_t>(frame.type)) + ": " + e.what();
        return false;
    }
}

bool Connection::handleHello(const Frame& frame, std::string& why) {
    const Hello hello = Hello::decode(frame.body);
    HelloAnswer answer;
    answer.serverName = context_.serverName;
    if (!context_.users.empty()) {
        answer.logonRequired = true;
        state_ = State::AwaitLogonStart;
    } else if (peerIsLoopback_) {
        // Without users the server trusts loopback peers, as a local tool would.
        state_ = State::Ready;
        setReceiveTimeout(socket_.native_handle(), 0);
    } else {
        answer.result = kAccessDenied;
        send(frameOf(answer));
        why = "refused: no users are set up, so only loopback clients may connect";
        return false;
    }
    context_.log(peer_ + ": hello from '" + printable(hello.clientName) + "'");
    return send(frameOf(answer));
}

bool Connection::handleLogonStart(const Frame& frame) {
    const LogonStart start = LogonStart::decode(frame.body);
    LogonChallenge challenge;
    logonUser_ = start.userName;
    logonRecord_ = context_.users.find(start.userName);
    if (logonRecord_) {
        challenge.salt = logonRecord_->salt;
        challenge.opsLimit = logonRecord_->opsLimit;
        challenge.memLimit = logonRecord_->memLimit;
    } else {
        const Key fake = hmac(context_.secret, "salt:" + start.userName);
        std::copy_n(fake.begin(), challenge.salt.size(), challenge.salt.begin());
        challenge.opsLimit = defaultOpsLimit();
        challenge.memLimit = defaultMemLimit();
    }
    randomBytes(challenge.serverNonce.data(), challenge.serverNonce.size());
    authMessage_ = authMessage(start.userName, start.clientNonce, challenge.serverNonce);
    state_ = State::AwaitLogonProof;
    return send(frameOf(challenge));
}

bool Connection::handleLogonProof(const Frame& frame, std::string& why) {
    const LogonProof proof = LogonProof::decode(frame.body);
    // Earlier failures from this peer, on any connection, hold this attempt back.
    waitUntil(context_.throttle.notBefore(peerAddress_));
    LogonAnswer answer;
    const bool ok =
        logonRecord_ && verifyClientProof(logonRecord_->storedKey, authMessage_, proof.proof);
    if (ok) {
        context_.throttle.recordSuccess(peerAddress_);
        answer.serverSignature = serverSignature(logonRecord_->serverKey, authMessage_);
        state_ = State::Ready;
        setReceiveTimeout(socket_.native_handle(), 0);
        context_.log(peer_ + ": logged on as '" + logonRecord_->name + "'");
        return send(frameOf(answer));
    }
    context_.throttle.recordFailure(peerAddress_);
    context_.log(peer_ + ": logon refused for '" + printable(logonUser_) + "'");
    waitUntil(context_.throttle.notBefore(peerAddress_));
    answer.result = kUnknownUserOrPassword;
    state_ = State::AwaitLogonStart;
    if (!send(frameOf(answer)))
        return false;
    if (++failedLogons_ >= kMaxLogonsPerConnection) {
        why = "too many failed logons";
        return false;
    }
    return true;
}

bool Connection::handleRequest(const Frame& frame, std::string& why) {
    Engine& engine = context_.engine;
    switch (frame.type) {
    case MessageType::ListAliases: {
        ListAliases::decode(frame.body);
        ListAliasesAnswer a;
        a.result = engine.listAliases(a.names);
        return send(frameOf(a));
    }
    case MessageType::ListTables: {
        const auto r = ListTables::decode(frame.body);
        ListTablesAnswer a;
        a.result = engine.listTables(r.alias, r.pattern, r.withExtension, a.names);
        return send(frameOf(a));
    }
    case MessageType::OpenDatabase: {
        const auto r = OpenDatabase::decode(frame.body);
        OpenDatabaseAnswer a;
        a.result = engine.openDatabase(client_, r.alias, a.database);
        return send(frameOf(a));
    }
    case MessageType::CloseDatabase: {
        const auto r = CloseDatabase::decode(frame.body);
        CloseDatabaseAnswer a;
        a.result = engine.closeDatabase(client_, r.database);
        return send(frameOf(a));
    }
    case MessageType::OpenTable: {
        const auto r = OpenTable::decode(frame.body);
        OpenTableAnswer a;
        a.result = engine.openTable(client_, r.database, r.table, r.mode, r.timeoutMs, a.cursor,
                                    a.dictionary);
        return send(frameOf(a));
    }
    case MessageType::CloseTable: {
        const auto r = CloseTable::decode(frame.body);
        CloseTableAnswer a;
        a.result = engine.closeTable(client_, r.cursor);
        return send(frameOf(a));
    }
    case MessageType::StartRebuild: {
        const auto r = StartRebuild::decode(frame.body);
        StartRebuildAnswer a;
        a.result = engine.startRebuildIndex(client_, r.database, r.table, r.indexNumber, a.task);
        return send(frameOf(a));
    }
    case MessageType::StartPack: {
        const auto r = StartPack::decode(frame.body);
        StartPackAnswer a;
        a.result = engine.startPack(client_, r.database, r.table, a.task);
        return send(frameOf(a));
    }
    case MessageType::TaskStatus: {
        const auto r = TaskStatus::decode(frame.body);
        TaskStatusAnswer a;
        RebuildStatus status;
        a.result = engine.taskStatus(r.task, r.waitMs, status);
        a.status = status.encode();
        return send(frameOf(a));
    }
    default:
        why = "unexpected " + messageTypeName(static_cast<std::uint8_t>(frame.type));
        return false;
    }
}

} // namespace ffserver::net
