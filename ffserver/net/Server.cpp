// The TCP server: acceptor and discovery on one I/O thread, a thread per connection.
#include "ffserver/net/Server.h"

#include "ffserver/net/Connection.h"
#include "ffserver/net/ConnectionManager.h"
#include "ffserver/net/DiscoveryResponder.h"
#include "ffserver/net/LogRateLimit.h"
#include "ffserver/net/ServerContext.h"

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace ffserver::net {

namespace {

// Tells a peer that is turned away why, without waiting for it: the answer to the hello it
// is about to send. A peer that reads nothing just sees the connection close.
void tellRefused(asio::ip::tcp::socket& socket, const std::string& serverName) {
    wire::HelloAnswer answer;
    answer.result = kTooManyConnections;
    answer.serverName = serverName;
    const auto bytes = wire::frameOf(answer);
    [[maybe_unused]] const auto sent =
        ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

struct Server::Impl {
    Impl(Engine& engine, UserStore users, ServerOptions o)
        : options(std::move(o)),
          context(engine, std::move(users), options.serverName, options.limits, *options.clock),
          acceptor(io), refusalLog(1, 10, *options.clock) {
        context.logonDeadline = options.logonDeadline;
        wire::randomBytes(context.secret.data(), context.secret.size());
        auto userLog = options.log;
        auto logMutex = std::make_shared<std::mutex>();
        context.log = [userLog, logMutex](const std::string& line) {
            if (!userLog)
                return;
            std::lock_guard lock(*logMutex);
            userLog(line);
        };
    }

    void accept() {
        acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec) {
                // Out of descriptors, say: try again in a moment rather than spin on it.
                if (const auto line = refusalLog.pass("accept failed: " + ec.message());
                    !line.empty())
                    context.log(line);
                acceptPause.expires_after(std::chrono::milliseconds(100));
                acceptPause.async_wait([this](const asio::error_code& waited) {
                    if (!waited)
                        accept();
                });
                return;
            }
            try {
                launch(std::move(socket));
            } catch (const std::exception& e) {
                context.log(std::string("could not serve a connection: ") + e.what());
            } catch (...) {
                context.log("could not serve a connection");
            }
            accept();
        });
    }

    void launch(asio::ip::tcp::socket socket) {
        asio::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            return; // gone already
        const std::string address = remote.address().to_string();
        const std::uint64_t id = ++lastId;
        const auto decision = context.admission.admit(id, address);
        if (!decision.admitted) {
            tellRefused(socket, options.serverName);
            if (const auto line = refusalLog.pass("refused a connection from " + address + ": " +
                                                  decision.reason);
                !line.empty())
                context.log(line);
            return;
        }
        if (decision.evict != 0)
            connections.evict(decision.evict);
        try {
            if (!connections.start(std::make_unique<Connection>(std::move(socket), context, id)))
                context.admission.release(id); // the server is stopping
        } catch (const std::exception& e) {
            // No thread (the process is at its limit) or no memory: this peer is not served,
            // everyone else still is.
            context.admission.release(id);
            context.log("refused a connection from " + address + ": " + e.what());
        }
    }

    // Ends what runs on the I/O thread, so that its io_context runs out of work and returns.
    // Runs on the I/O thread.
    void closeListeners() {
        asio::error_code ec;
        acceptor.close(ec);
        acceptPause.cancel();
        if (discovery)
            discovery->close();
    }

    ServerOptions options;
    ServerContext context;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer acceptPause{io};
    LogRateLimit refusalLog;
    std::uint64_t lastId = 0; // on the I/O thread only
    std::unique_ptr<DiscoveryResponder> discovery;
    ConnectionManager connections;
    std::thread ioThread;
    // Held through the whole of start() and stop(), so that either runs once, whichever
    // threads call them.
    std::mutex lifecycle;
    bool started = false;
    bool stopped = false;
    std::atomic<std::uint16_t> boundPort{0};
    std::atomic<std::uint16_t> boundDiscoveryPort{0};
};

Server::Server(Engine& engine, UserStore users, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(users), std::move(options))) {}

Server::~Server() {
    stop();
}

void Server::start() {
    Impl& d = *impl_;
    std::lock_guard lifecycle(d.lifecycle);
    if (d.started)
        return;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(d.options.listenAddress),
                                           d.options.port);
    d.acceptor.open(endpoint.protocol());
    d.acceptor.set_option(asio::socket_base::reuse_address(true));
    d.acceptor.bind(endpoint);
    d.acceptor.listen();
    d.boundPort = d.acceptor.local_endpoint().port();
    if (d.options.discovery) {
        try {
            d.discovery = std::make_unique<DiscoveryResponder>(
                d.io, endpoint.address(), d.options.discoveryPort, d.options.serverName,
                d.boundPort, d.context.log, *d.options.clock);
            d.boundDiscoveryPort = d.discovery->port();
        } catch (const std::invalid_argument& e) {
            d.context.log(std::string("discovery off: ") + e.what());
        }
    }
    d.accept();
    d.started = true;
    d.ioThread = std::thread([&d] {
        // A handler that throws must not end the server: log it and go on serving.
        for (;;) {
            try {
                d.io.run();
                return;
            } catch (const std::exception& e) {
                d.context.log(std::string("unexpected failure on the network thread: ") + e.what());
            } catch (...) {
                d.context.log("unexpected failure on the network thread");
            }
        }
    });
}

void Server::stop() {
    Impl& d = *impl_;
    std::lock_guard lifecycle(d.lifecycle);
    if (!d.started || d.stopped)
        return;
    d.stopped = true;
    // The listeners close on their own thread; with nothing left to wait for, its io_context
    // returns, so no connection is taken after this.
    asio::post(d.io, [&d] { d.closeListeners(); });
    if (d.ioThread.joinable())
        d.ioThread.join();
    d.connections.stopAll();
}

bool Server::replaceUsers(UserStore users) {
    return impl_->context.replaceUsers(std::move(users));
}

std::uint16_t Server::port() const {
    return impl_->boundPort;
}
std::uint16_t Server::discoveryPort() const {
    return impl_->boundDiscoveryPort;
}

std::size_t Server::connectionCount() const {
    return impl_->connections.count();
}

} // namespace ffserver::net
