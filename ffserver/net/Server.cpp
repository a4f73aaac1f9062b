// The TCP server: acceptor and discovery on one I/O thread, a thread per connection.
#include "ffserver/net/Server.h"

#include "ffserver/net/Connection.h"
#include "ffserver/net/DiscoveryResponder.h"
#include "ffserver/net/ServerContext.h"

#include <list>
#include <mutex>
#include <thread>

namespace ffserver::net {

namespace {

constexpr std::size_t kMaxConnections = 512;

struct Worker {
    std::unique_ptr<Connection> connection;
    std::thread thread;
};

} // namespace

struct Server::Impl {
    Impl(Engine& engine, UserStore users, ServerOptions o)
        : options(std::move(o)),
          context{engine, std::move(users), options.serverName, FailureThrottle{}, Key{}, {}},
          acceptor(io) {
        randomBytes(context.secret.data(), context.secret.size());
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
            if (!ec)
                launch(std::move(socket));
            else
                context.log("accept failed: " + ec.message());
            accept();
        });
    }

    void launch(asio::ip::tcp::socket socket) {
        std::lock_guard lock(mutex);
        reap();
        if (stopping)
            return;
        if (workers.size() >= kMaxConnections) {
            // Each connection has a thread: a bound keeps a flood from exhausting them.
            context.log("refused a connection: " + std::to_string(kMaxConnections) +
                        " connections are open");
            return;
        }
        auto& worker = workers.emplace_back();
        worker.connection = std::make_unique<Connection>(std::move(socket), context);
        Connection* c = worker.connection.get();
        worker.thread = std::thread([c] { c->run(); });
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
        d.discovery = std::make_unique<DiscoveryResponder>(
            d.io, d.options.discoveryPort, d.options.serverName, d.boundPort,
            endpoint.address().is_loopback(), d.context.log);
        d.boundDiscoveryPort = d.discovery->port();
    }
    d.accept();
    d.scheduleReap();
    d.started = true;
    d.ioThread = std::thread([&d] { d.io.run(); });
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
