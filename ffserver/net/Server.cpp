// The TCP server: acceptor and discovery on one I/O thread, a thread per connection.
#include "ffserver/net/Server.h"

#include "ffserver/net/Connection.h"
#include "ffserver/net/DiscoveryResponder.h"
#include "ffserver/net/LogRateLimit.h"
#include "ffserver/net/ServerContext.h"

#include <list>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace ffserver::net {

namespace {

struct Worker {
    std::uint64_t id = 0;
    std::unique_ptr<Connection> connection;
    std::thread thread;
};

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
          context(engine, std::move(users), options.serverName, options.limits), acceptor(io) {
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
        std::lock_guard lock(mutex);
        reap();
        if (stopping)
            return;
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
            for (auto& w : workers)
                if (w.id == decision.evict)
                    w.connection->evict();
        auto& worker = workers.emplace_back();
        worker.id = id;
        try {
            worker.connection = std::make_unique<Connection>(std::move(socket), context, id);
            Connection* c = worker.connection.get();
            worker.thread = std::thread([c] { c->run(); });
        } catch (const std::exception& e) {
            // No thread (the process is at its limit) or no memory: this peer is not served,
            // everyone else still is.
            workers.pop_back();
            context.admission.release(id);
            context.log("refused a connection from " + address + ": " + e.what());
        }
    }

    // Joins ended connections now and then, so that an idle server releases their threads
    // and sockets without waiting for the next client.
    void scheduleReap() {
        reapTimer.expires_after(std::chrono::seconds(5));
        reapTimer.async_wait([this](const asio::error_code& ec) {
            if (ec)
                return;
            {
                std::lock_guard lock(mutex);
                reap();
            }
            scheduleReap();
        });
    }

    // Joins the threads of connections that have ended. Called with the mutex held.
    void reap() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->connection->finished()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    ServerOptions options;
    ServerContext context;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer reapTimer{io};
    asio::steady_timer acceptPause{io};
    LogRateLimit refusalLog;
    std::uint64_t lastId = 0;
    std::unique_ptr<DiscoveryResponder> discovery;
    std::thread ioThread;
    mutable std::mutex mutex;
    std::list<Worker> workers;
    bool started = false;
    bool stopping = false;
    std::uint16_t boundPort = 0;
    std::uint16_t boundDiscoveryPort = 0;
};

Server::Server(Engine& engine, UserStore users, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(users), std::move(options))) {}

Server::~Server() {
    stop();
}

void Server::start() {
    Impl& d = *impl_;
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
                d.boundPort, d.context.log);
            d.boundDiscoveryPort = d.discovery->port();
        } catch (const std::invalid_argument& e) {
            d.context.log(std::string("discovery off: ") + e.what());
        }
    }
    d.accept();
    d.scheduleReap();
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
    {
        std::lock_guard lock(d.mutex);
        if (!d.started || d.stopping)
            return;
        d.stopping = true;
    }
    asio::post(d.io, [&d] {
        asio::error_code ec;
        d.acceptor.close(ec);
        if (d.discovery)
            d.discovery->close();
    });
    d.io.stop();
    if (d.ioThread.joinable())
        d.ioThread.join();
    std::list<Worker> workers;
    {
        std::lock_guard lock(d.mutex);
        workers.swap(d.workers);
    }
    for (auto& w : workers)
        w.connection->stop();
    for (auto& w : workers)
        w.thread.join();
    asio::error_code ec;
    d.acceptor.close(ec);
    if (d.discovery)
        d.discovery->close();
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
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& w : impl_->workers)
        if (!w.connection->finished())
            ++n;
    return n;
}

} // namespace ffserver::net
