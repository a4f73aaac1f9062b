// Serving one client connection: the logon exchange, then requests to the engine.
#include "ffserver/net/Connection.h"

#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace ffserver::net {

// The protocol a connection speaks: frames, the hello and the logon steps.
using namespace wire;

namespace {

constexpr int kMaxLogonsPerConnection = 5;

// A peer's text as it may appear in the log: short, one line, escaped.
std::string printable(const std::string& text) {
    return util::logText(text, 64);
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

Connection::Connection(asio::ip::tcp::socket socket, ServerContext& context, std::uint64_t id)
    : socket_(std::move(socket)), context_(context), id_(id),
      logonDeadline_(context.clock.now() + context.logonDeadline) {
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
    // A stranger's frames are read only as far as a hello or a logon step needs.
    decoder_.limitPayloads(&maxPayloadBeforeLogon);
}

void Connection::evict() {
    evicted_ = true;
    stop();
}

void Connection::stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    // Only the kernel side of the socket is touched here, which wakes the blocked read; the
    // descriptor stays open until the socket is destroyed after run() has returned.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Connection::stopReading() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    // The read side alone: a blocked read wakes, and an answer being made (e.g. to an open the
    // stopping engine has just refused) still reaches its client.
    ::shutdown(socket_.native_handle(), SHUT_RD);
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

void Connection::waitUntil(util::Clock::TimePoint when) {
    std::unique_lock lock(stopMutex_);
    context_.clock.waitUntil(stopped_, lock, when, [this] { return stopping_.load(); });
}

ssize_t Connection::receive(std::uint8_t* buffer, std::size_t size, std::string& why) {
    const int fd = socket_.native_handle();
    if (state_ != State::Ready) {
        // The logon deadline counts from the connect: a byte now and then does not extend it.
        // The server's clock says how much is left, and the socket is waited on that long; a
        // clock moved by hand is looked at again with each byte that comes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            logonDeadline_ - context_.clock.now());
        pollfd wait{fd, POLLIN, 0};
        const int ready =
            left.count() > 0
                ? ::poll(&wait, 1,
                         static_cast<int>(std::min<long long>(left.count(), 24 * 3600 * 1000LL)))
                : 0;
        if (ready == 0) {
            why = "no logon within " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(context_.logonDeadline)
                          .count()) +
                  " s of connecting";
            return -1;
        }
        if (ready < 0) {
            if (errno == EINTR)
                return receive(buffer, size, why);
            why = std::strerror(errno);
            return -1;
        }
    }
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = std::strerror(errno);
        return n;
    }
}

bool Connection::becomeReady(std::string& why) {
    if (!context_.admission.loggedOn(id_)) {
        why = "its place went to another peer";
        return false;
    }
    state_ = State::Ready;
    decoder_.limitPayloads(nullptr);
    return true;
}

void Connection::run() {
    try {
        client_ = context_.engine.connectClient(peer_);
        registered_ = true;
        requests_.emplace(context_, client_, peer_);
        context_.logLimited("connected", peer_ + ": connected");
        std::uint8_t buffer[16 * 1024];
        std::string why;
        bool open = true;
        while (open && !stopping_) {
            const ssize_t n = receive(buffer, sizeof buffer, why);
            if (n <= 0) {
                if (n == 0 || stopping_)
                    why = "disconnected";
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
        context_.logLimited("closed", peer_ + ": connection closed (" +
                                          (evicted_ ? "its place went to a peer of another address"
                                           : stopping_   ? "server stopping"
                                           : why.empty() ? "peer went away"
                                                         : why) +
                                          ")");
    } catch (const std::exception& e) {
        context_.logLimited("closed",
                            peer_ + ": connection closed (" + util::logText(e.what(), 512) + ")");
    } catch (...) {
        context_.log(peer_ + ": connection closed (unknown failure)");
    }
    if (registered_)
        context_.engine.releaseClient(client_);
    context_.admission.release(id_);
    // Shut down, not closed: stop() may still touch the descriptor from another thread until
    // the connection manager has taken this connection out of its books and destroyed it.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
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
            if (!RequestHandler::handles(frame.type))
                break;
            return send(requests_->answer(frame.type, frame.body));
        }
        why = "unexpected " + messageTypeName(static_cast<std::uint8_t>(frame.type));
        return false;
    } catch (const ProtocolError& e) {
        why = "malformed " + messageTypeName(static_cast<std::uint8_t>(frame.type)) + ": " +
              util::logText(e.what(), 512);
        return false;
    }
}

bool Connection::handleHello(const Frame& frame, std::string& why) {
    const Hello hello = Hello::decode(frame.body);
    HelloAnswer answer;
    answer.serverName = context_.serverName;
    // The users as they are at hello: a users file written since is taken from here on.
    logonUsers_ = context_.users();
    if (!logonUsers_->empty()) {
        answer.logonRequired = true;
        state_ = State::AwaitLogonStart;
    } else if (peerIsLoopback_) {
        // Without users the server trusts loopback peers, as a local tool would.
        if (!becomeReady(why))
            return false;
    } else {
        answer.result = kAccessDenied;
        send(frameOf(answer));
        why = "refused: no users are set up, so only loopback clients may connect";
        return false;
    }
    context_.logLimited("hello", peer_ + ": hello from '" + printable(hello.clientName) + "'");
    return send(frameOf(answer));
}

bool Connection::handleLogonStart(const Frame& frame) {
    const LogonStart start = LogonStart::decode(frame.body);
    LogonChallenge challenge;
    logonUser_ = start.userName;
    // The same work and the same kind of answer whether the name is known or not, and
    // whatever its case: the users file is searched without regard to ASCII case, so the
    // made-up salt of an unknown name is keyed on the name in one case too. Otherwise `alice`
    // and `ALICE` getting one salt would tell that alice exists.
    const Key fake = hmac(context_.secret, "salt:" + util::asciiLowered(start.userName));
    const auto [typicalOps, typicalMem] = logonUsers_->typicalLimits();
    logonRecord_ = logonUsers_->find(start.userName);
    if (logonRecord_) {
        challenge.salt = logonRecord_->salt;
        challenge.opsLimit = logonRecord_->opsLimit;
        challenge.memLimit = logonRecord_->memLimit;
    } else {
        std::copy_n(fake.begin(), challenge.salt.size(), challenge.salt.begin());
        challenge.opsLimit = typicalOps;
        challenge.memLimit = typicalMem;
    }
    randomBytes(challenge.serverNonce.data(), challenge.serverNonce.size());
    authMessage_ = authMessage(start.userName, start.clientNonce, challenge.serverNonce);
    state_ = State::AwaitLogonProof;
    return send(frameOf(challenge));
}

bool Connection::handleLogonProof(const Frame& frame, std::string& why) {
    const LogonProof proof = LogonProof::decode(frame.body);
    // Earlier failures from this address hold this attempt back, and its attempts on other
    // connections take turns with this one: more connections give no more guesses.
    // Failures for the same name from other addresses hold it back too, and all failures
    // together are held under a ceiling.
    const LogonAttempt attempt{peerAddress_, logonUser_};
    const auto turn = context_.throttle.reserve(attempt, logonDeadline_);
    if (turn > logonDeadline_) {
        why = "too many failed logons from this address or for this name to try again before "
              "the logon deadline";
        return false;
    }
    waitUntil(turn);
    if (stopping_)
        return false;
    LogonAnswer answer;
    // An unknown name's proof is checked as a known one's is, against a key nobody holds, so
    // that the answer takes as long.
    static const Key nobodysKey = [] {
        Key key{};
        randomBytes(key.data(), key.size());
        return key;
    }();
    const bool verified = verifyClientProof(logonRecord_ ? logonRecord_->storedKey : nobodysKey,
                                            authMessage_, proof.proof);
    const bool ok = logonRecord_ && verified;
    if (ok) {
        context_.throttle.recordSuccess(attempt);
        answer.serverSignature = serverSignature(logonRecord_->serverKey, authMessage_);
        if (!becomeReady(why))
            return false;
        context_.logLimited("logged on",
                            peer_ + ": logged on as '" + printable(logonRecord_->name) + "'");
        requests_->setUser(logonRecord_->name, logonRecord_->role);
        return send(frameOf(answer));
    }
    context_.throttle.recordFailure(attempt);
    context_.logLimited("logon refused",
                        peer_ + ": logon refused for '" + printable(logonUser_) + "'");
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

} // namespace ffserver::net
