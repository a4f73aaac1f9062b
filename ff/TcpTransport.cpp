// Requests over TCP to an ffserver, and connecting and logging on to it.
#include "ff/TcpTransport.h"

#include "ff/AnswerReason.h"
#include "ff/ClientDialogsAccess.h"
#include "ff/ConnectionMemory.h"
#include "ff/EffDatabaseError.h"
#include "ff/LogonKey.h"
#include "ff/ServerDiscovery.h"
#include "util/Util.h"
#include "wire/Logon.h"
#include "wire/Messages.h"
#include "wire/ResultCodes.h"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace ff {

using namespace wire;

namespace {

// Splits "host:port" (or "[v6]:port"); false when `server` is a plain name.
bool splitHostPort(const std::string& server, std::string& host, std::uint16_t& port) {
    // The last colon is the separator, because a bracketed IPv6 host has colons of its own.
    // "main:" has nothing after the colon and counts as a plain name.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || colon + 1 >= server.size())
        return false;
    unsigned long value = 0;
    for (std::size_t i = colon + 1; i < server.size(); ++i) {
        if (server[i] < '0' || server[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(server[i] - '0');
        // Testing after each digit keeps the value from overflowing: it is at most 65535 before
        // the next step, so it never passes 655359, however long the text is.
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    host = server.substr(0, colon);
    // The brackets only set the host apart from the port; the resolver needs the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(value);
    return !host.empty();
}

// Wipes a password as soon as it has been used.
struct SecretString {
    std::string value;
    // Runs on a normal exit and on an exception alike. sodium_memzero is used because a compiler
    // may drop a plain memset on memory that is about to be freed.
    ~SecretString() {
        if (!value.empty())
            sodium_memzero(value.data(), value.size());
    }
};

} // namespace

TcpTransport::TcpTransport(const ClientConfig& config) : config_(config), socket_(io_) {}

TcpTransport::~TcpTransport() {
    // The overload that takes an error code reports trouble there instead of throwing, which a
    // destructor must not do.
    asio::error_code ec;
    socket_.close(ec);
}

std::unique_ptr<TcpTransport> TcpTransport::Connect(const ClientConfig& config,
                                                    const std::string& clientName) {
    std::string host;
    std::uint16_t port = 0;
    // An explicit host and port bypass discovery, so nothing is looked up or stored in the memory
    // of chosen servers.
    if (splitHostPort(config.server, host, port)) {
        auto t = Reach(config, host, port);
        t->logOn(clientName);
        t->connected_ = true; // failures from here on are lost connections
        return t;
    }
    // The user chooses among discovered servers once; the choice stands while that server
    // can be reached.
    const std::string search =
        config.discoveryAddress + ":" + std::to_string(config.discoveryPort) + "/" + config.server;
    // The key joins the discovery address, port and wanted name, so changing any of them in the
    // configuration leads to a new search.
    if (const auto chosen = RememberedServer(search)) {
        std::unique_ptr<TcpTransport> t;
        try {
            t = Reach(config, chosen->address, chosen->port);
        } catch (const EffDatabaseError& e) {
            // Only a server that cannot be reached is forgotten and searched for again. Any other
            // error goes to the caller and leaves the choice in place.
            if (e.ErrorCode() != kCannotConnect)
                throw;
            ForgetServer(search);
        }
        // The logon stays outside the try block, so a failed logon neither forgets the server nor
        // starts a new discovery.
        if (t) {
            t->logOn(clientName);
            t->connected_ = true; // failures from here on are lost connections
            return t;
        }
    }
    const FoundServer server = ChooseServer(DiscoverServers(config), config.server);
    auto t = Reach(config, server.address, server.port);
    // Stored before the logon, so that a mistyped password does not make the user choose the
    // server again at the next connect.
    RememberServer(search, server);
    t->logOn(clientName);
    t->connected_ = true; // failures from here on are lost connections
    return t;
}

// Connects and exchanges the Hello, which fills in the server name, the logon requirement and the
// endpoint that logOn reads. The transport it returns is not logged on yet; Connect does that
// next.
std::unique_ptr<TcpTransport> TcpTransport::Reach(const ClientConfig& config,
                                                  const std::string& host, std::uint16_t port) {
    std::unique_ptr<TcpTransport> t(new TcpTransport(config));
    t->connectTo(host, port);
    HelloAnswer hello = t->call(Hello{"corvane"}, 0, kCannotConnect);
    if (hello.result != 0)
        throw EffDatabaseError::FromCode(hello.result);
    t->serverName_ = hello.serverName;
    t->logonRequired_ = hello.logonRequired;
    // An IPv6 host lost its brackets when it was split, so they are put back here to keep the port
    // distinguishable.
    t->endpoint_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(port);
    return t;
}

void TcpTransport::connectTo(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec || endpoints.empty())
        throw EffDatabaseError::FromCode(kCannotConnect);
    bool done = false;
    asio::error_code result = asio::error::timed_out;
    asio::async_connect(socket_, endpoints, [&](const asio::error_code& e, const auto&) {
        result = e;
        done = true;
    });
    // Returns as soon as the connect has finished, since no work is left then. `done` is still
    // false only when the time ran out first.
    io_.run_for(std::chrono::milliseconds(config_.connectTimeoutMs));
    if (!done) {
        socket_.close(ec);
        io_.run(); // lets the cancelled handler run before `done` and `result` go
        throw EffDatabaseError::FromCode(kCannotConnect);
    }
    if (result)
        throw EffDatabaseError::FromCode(kCannotConnect);
    // Lets a small request leave at once instead of waiting to be joined with later data.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Asio left the descriptor non-blocking for the connect; requests use blocking calls
    // bounded by the socket's time limits.
    const int fd = socket_.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // 2500 ms becomes 2 seconds and 500000 microseconds. A value of zero in both fields means no
    // time limit to the socket, not an immediate timeout.
    timeval tv{};
    tv.tv_sec = config_.requestTimeoutMs / 1000;
    tv.tv_usec = (config_.requestTimeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs one challenge and proof exchange. `keysFor` supplies the keys once the challenge is known,
// and they stay in `keys` for the caller to remember. False means exactly that the user or
// password was refused; every other failure throws, so callers may treat false as a reason to try
// another way.
template <class KeysFor>
bool TcpTransport::attemptLogon(const std::string& userName, KeysFor keysFor, DerivedKeys& keys) {
    LogonStart start;
    start.userName = userName;
    // A fresh nonce for each attempt becomes part of the signed message, so a server signature
    // recorded from an earlier logon does not fit this one.
    randomBytes(start.clientNonce.data(), start.clientNonce.size());
    const auto challenge = call(start, 0, kCannotConnect);
    if (challenge.result != 0)
        throw EffDatabaseError::FromCode(challenge.result);
    // Must come before keysFor: deriving keys from a password spends the time and memory that the
    // server's challenge asks for.
    if (!limitsAcceptable(challenge.opsLimit, challenge.memLimit))
        fail(wire::kProtocolError);
    keysFor(challenge, keys);
    const std::string message = authMessage(userName, start.clientNonce, challenge.serverNonce);
    // The server delays answers to repeated failures, so allow for its back-off.
    const auto answer = call(LogonProof{clientProof(keys, message)}, 10000, kCannotConnect);
    if (answer.result == 0) {
        if (!keysEqual(answer.serverSignature, serverSignature(keys.serverKey, message)))
            fail(wire::kAccessDenied); // not the server that holds this user's keys
        return true;
    }
    if (answer.result != wire::kUnknownUserOrPassword)
        throw EffDatabaseError::FromCode(answer.result);
    return false;
}

// Tries the remembered logon first, then the preset key, then the callback. It returns normally
// only when the logon succeeded, or when the server asks for none and no user name is set;
// otherwise it throws.
void TcpTransport::logOn(const std::string& clientName) {
    // Endpoint and name together form the key, so remembered keys are looked up only for the same
    // server name at the same place.
    const std::string server = endpoint_ + "/" + serverName_;
    std::optional<RememberedLogon> kept = RememberedLogonFor(server);
    if (!logonRequired_) {
        const std::string user = kept ? kept->userName : config_.userName;
        if (user.empty())
            return;
        // Only a logon makes the server prove that it holds the user's keys; a server that
        // skips it may be one that answered in the real server's place.
        broken_ = true;
        asio::error_code ec;
        socket_.close(ec);
        throw EffDatabaseError::ForComponent(
            clientName,
            "Server '" + serverName_ + "' at " + endpoint_ + " asks no logon of user '" + user +
                "', so it cannot prove that it holds the user's key: connection refused",
            wire::kAccessDenied);
    }
    DerivedKeys keys;
    // Clears the keys on every way out, by return or by exception. It overwrites the raw bytes of
    // the struct, so DerivedKeys must keep its keys inline and not in members that own heap
    // memory.
    struct Wipe {
        DerivedKeys& keys;
        ~Wipe() { sodium_memzero(&keys, sizeof keys); }
    } wipeKeys{keys};

    std::string userName = config_.userName;
    if (kept) {
        userName = kept->userName;
        // The challenge is ignored because these keys were derived earlier. If the password or
        // salt has changed since, the proof no longer fits and the attempt is refused.
        const auto keptKeys = [&](const LogonChallenge&, DerivedKeys& out) { out = kept->keys; };
        if (attemptLogon(userName, keptKeys, keys))
            return;
        // Refused: the password changed on the server, or the user went. Ask again.
        ForgetLogon(server);
        // `userName` keeps the remembered name, so the callback below is asked with that name and
        // not with the configured one.
        kept.reset();
    }
    // A program without a terminal (the nightly unit) logs on with the key it was given.
    if (std::optional<LogonKey> preset = CurrentLogonKey()) {
        // Wipes only this function's copy of the key; the one set for the process stays for the
        // next connect.
        struct WipePreset {
            LogonKey& key;
            ~WipePreset() { sodium_memzero(&key.keys, sizeof key.keys); }
        } wipePreset{*preset};
        const auto presetKeys = [&](const LogonChallenge&, DerivedKeys& out) {
            out = preset->keys;
        };
        if (attemptLogon(preset->userName, presetKeys, keys)) {
            // The next connect to this server then finds these keys as the remembered logon and
            // does not get as far as the preset key.
            RememberLogon(server, RememberedLogon(preset->userName, keys));
            return;
        }
        // The key was given to be used, not to fall back on asking: say that it was refused.
        throw EffDatabaseError::ForComponent(
            clientName,
            "The logon key of user '" + util::displayable(preset->userName, 64) +
                "' was refused by server '" + util::displayable(serverName_, 64) +
                "': the password changed or the user is gone; write a new key with "
                "`ffserver user key`",
            wire::kUnknownUserOrPassword);
    }
    const LogonCallback ask = CurrentLogonCallback();
    if (!ask)
        throw EffDatabaseError::FromCode(wire::kUnknownUserOrPassword);
    for (int attempt = 1; attempt <= kMaxLogonAttempts; ++attempt) {
        SecretString password;
        // The password is asked for before the exchange starts, so the time the user takes to type
        // does not count against a request's time limit.
        if (!ask(serverName_, attempt, userName, password.value))
            throw EffDatabaseError::ForComponent(clientName, "Logon cancelled.");
        // Salt and limits arrive with each challenge, so the keys are derived anew for every
        // attempt. The password is captured by reference and is wiped when the pass ends.
        const auto derive = [&](const LogonChallenge& challenge, DerivedKeys& out) {
            out =
                deriveKeys(password.value, challenge.salt, challenge.opsLimit, challenge.memLimit);
        };
        if (attemptLogon(userName, derive, keys)) {
            RememberLogon(server, RememberedLogon(userName, keys));
            return;
        }
    }
    throw EffDatabaseError::FromCode(wire::kUnknownUserOrPassword);
}

// Always throws, and call() relies on that wherever it has no answer to return. The connection
// cannot be used again, because a late answer would be taken for the answer to the next request.
// With broken_ set, later calls report a lost connection without touching the closed socket.
void TcpTransport::fail(ResultCode code) {
    broken_ = true;
    asio::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    throw EffDatabaseError::FromCode(code);
}

void TcpTransport::setReceiveTimeout(std::int32_t ms) {
    // Most requests share one limit, so remembering the last one saves a system call on each of
    // them.
    if (ms == receiveTimeoutMs_)
        return;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receiveTimeoutMs_ = ms;
}

// Sends one request and waits for its answer. Nothing here pairs the two but their order on the
// connection, so requests must not overlap on one transport.
template <wire::Request Request>
typename Request::Answer TcpTransport::call(const Request& request, std::int32_t extraWaitMs,
                                            ResultCode failureCode) {
    using Answer = typename Request::Answer;
    if (broken_)
        throw EffDatabaseError::FromCode(kConnectionLost);
    const int fd = socket_.native_handle();
    // Plain blocking calls with the socket's own time limits: one system call each way,
    // which keeps a status round trip close to the bare network's.
    const std::int32_t limitMs = config_.requestTimeoutMs + extraWaitMs;
    // With requestTimeoutMs at 5000 and an extra wait of 10000, the limit is 15000 ms.
    setReceiveTimeout(limitMs);
    // The socket's limit starts afresh with every recv, so an answer trickling in could go on
    // without end; the deadline bounds the whole wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);

    const std::vector<std::uint8_t> bytes = frameOf(request);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process. send may take only part of the bytes, so the loop goes
        // on from `sent`.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // This is how an expired socket time limit shows itself. Before the logon is complete it
        // counts as a failure to connect, and afterwards as a timeout.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            fail(connected_ ? wire::kTimeout : failureCode);
        if (n <= 0)
            fail(failureCode);
        sent += static_cast<std::size_t>(n);
    }
    Frame frame;
    for (;;) {
        // The decoder is asked before the socket, since bytes already fed to it may hold a whole
        // frame, and recv would then wait for nothing.
        const auto r = decoder_.next(frame);
        if (r == FrameDecoder::Result::Good)
            break;
        if (r == FrameDecoder::Result::Bad)
            fail(wire::kProtocolError);
        std::uint8_t buffer[16 * 1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // The clock is read after recv, so data that arrives past the deadline is dropped along
        // with the connection.
        if ((n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || Clock::now() > deadline)
            fail(connected_ ? wire::kTimeout : failureCode);
        // Zero means the peer closed the connection before a whole frame had arrived.
        if (n <= 0)
            fail(failureCode);
        decoder_.feed(buffer, static_cast<std::size_t>(n));
    }
    // Another type means that requests and answers are out of step, so the connection is given up.
    if (frame.type != Answer::kType)
        fail(wire::kProtocolError);
    try {
        return Answer::decode(frame.body);
    } catch (const ProtocolError&) {
        fail(wire::kProtocolError);
    }
}

namespace {

// The answer's code, its reason kept for the result check.
template <class Answer> ResultCode answered(const Answer& answer) {
    RememberAnswer(answer.result, answer.reason);
    return answer.result;
}

} // namespace

// The request methods from here on share one pattern: call() gets the answer, its contents go to
// the output parameters, and answered() notes the reason and returns the code. A server's refusal
// is thus a return value, while trouble on the connection is an exception.
wire::ResultCode TcpTransport::listAliases(std::vector<std::string>& names) {
    auto a = call(ListAliases{}, 0, kConnectionLost);
    names = std::move(a.names);
    return answered(a);
}

wire::ResultCode TcpTransport::listTables(const std::string& alias, const std::string& pattern,
                                          bool withExtension, std::vector<std::string>& names) {
    auto a = call(ListTables{alias, pattern, withExtension}, 0, kConnectionLost);
    names = std::move(a.names);
    return answered(a);
}

wire::ResultCode TcpTransport::openDatabase(const std::string& alias,
                                            wire::DatabaseHandle& database) {
    const auto a = call(OpenDatabase{alias}, 0, kConnectionLost);
    // Written whatever the result, so the caller must check the returned code before using the
    // handle.
    database = a.database;
    return answered(a);
}

wire::ResultCode TcpTransport::closeDatabase(wire::DatabaseHandle database) {
    return answered(call(CloseDatabase{database}, 0, kConnectionLost));
}

wire::ResultCode TcpTransport::openTable(wire::DatabaseHandle database, const std::string& table,
                                         wire::OpenMode mode, std::int32_t timeoutMs,
                                         wire::CursorHandle& cursor, wire::Dictionary& dictionary) {
    // The clamped time goes to the server and is also added to the client's own limit, so the
    // client does not give up while the server may still be waiting to open the table. A timeout
    // of -5 is sent as 0.
    if (timeoutMs < 0)
        timeoutMs = 0;
    if (timeoutMs > kMaxOpenTimeoutMs)
        timeoutMs = kMaxOpenTimeoutMs;
    auto a = call(OpenTable{database, table, mode, timeoutMs}, timeoutMs, kConnectionLost);
    cursor = a.cursor;
    dictionary = std::move(a.dictionary);
    return answered(a);
}

wire::ResultCode TcpTransport::closeTable(wire::CursorHandle cursor) {
    return answered(call(CloseTable{cursor}, 0, kConnectionLost));
}

// The answer carries the id under which taskStatus, taskFigures and cancelTask address the work.
// No extra wait is added, so this answer must come within the ordinary request limit.
wire::ResultCode TcpTransport::startRebuild(wire::DatabaseHandle database, const std::string& table,
                                            std::int32_t indexNumber, const std::string& indexName,
                                            wire::TaskId& task) {
    const auto a = call(StartRebuild{database, table, indexNumber, indexName}, 0, kConnectionLost);
    task = a.task;
    return answered(a);
}

wire::ResultCode TcpTransport::startPack(wire::DatabaseHandle database, const std::string& table,
                                         bool online, wire::TaskId& task) {
    const auto a = call(StartPack{database, table, online}, 0, kConnectionLost);
    task = a.task;
    return answered(a);
}

wire::ResultCode TcpTransport::startCheck(wire::DatabaseHandle database, const std::string& table,
                                          wire::TaskId& task) {
    const auto a = call(StartCheck{database, table}, 0, kConnectionLost);
    task = a.task;
    return answered(a);
}

wire::ResultCode TcpTransport::taskFigures(wire::TaskId task, wire::TableSpace& space) {
    auto a = call(TaskFigures{task}, 0, kConnectionLost);
    space = std::move(a.space);
    return answered(a);
}

wire::ResultCode TcpTransport::taskStatus(wire::TaskId task, std::int32_t waitMs,
                                          wire::RebuildStatus& status) {
    // Works like the open timeout: waiting 2000 ms with a request limit of 5000 makes the client
    // give up after 7000. A longer wait than kMaxStatusWaitMs is cut, so a caller who wants more
    // must ask again.
    if (waitMs < 0)
        waitMs = 0;
    if (waitMs > kMaxStatusWaitMs)
        waitMs = kMaxStatusWaitMs;
    const auto a = call(TaskStatus{task, waitMs}, waitMs, kConnectionLost);
    // The answer holds the status as encoded bytes, so it takes this second decoding step after
    // the one in call().
    status = wire::RebuildStatus::decode(a.status.data());
    return answered(a);
}

wire::ResultCode TcpTransport::listTasks(std::vector<wire::TaskInfo>& tasks) {
    auto a = call(ListTasks{}, 0, kConnectionLost);
    tasks = std::move(a.tasks);
    return answered(a);
}

// Returns the server's code for the request itself and does not poll the task; its state is read
// through taskStatus.
wire::ResultCode TcpTransport::cancelTask(wire::TaskId task) {
    return answered(call(CancelTask{task}, 0, kConnectionLost));
}

} // namespace ff
