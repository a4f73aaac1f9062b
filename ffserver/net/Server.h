// The TCP server: accepts clients, serves each on its own thread, answers discovery.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/net/ConnectionAdmission.h"
#include "ffserver/net/UserStore.h"
#include "util/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ffserver::net {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1"; // IPv4 or IPv6 address
    std::uint16_t port = 24120;              // 0: any free port (see Server::port())
    bool discovery = true;
    std::uint16_t discoveryPort = 24120; // UDP; 0: any free port
    std::string serverName = "Corvane";
    // How many connections are taken, per address, in all, and before their logon.
    AdmissionLimits limits;
    // A connection that has not logged on this long after connecting is closed.
    std::chrono::milliseconds logonDeadline{std::chrono::seconds(120)};
    // Receives one line per event (connections, refusals, malformed frames). Called from
    // several threads, one call at a time. Empty: no log.
    std::function<void(const std::string&)> log;
    // Where the server's time comes from: logon deadlines, the failed-logon throttle, the
    // admission's churn, the discovery and log rates. Not owned, never null; must outlive the
    // server. Tests pass a clock they move by hand.
    const util::Clock* clock = &util::steadyClock();
};

// Serves `engine` (not owned; must outlive the server) to TCP clients within the admission
// limits of the options; a connection turned away is told so (kTooManyConnections) and closed.
// Each connection has a thread. With no users, loopback clients are served without logon and
// others are refused; otherwise every client logs on. Nothing a peer does, and no failure to
// make a thread, ends the server. start() and stop() may be called from any thread but the
// server's own (its log callback included).
class Server {
public:
    Server(Engine& engine, UserStore users, ServerOptions options);
    // Stops if running.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving on background threads; returns at once. Throws
    // std::system_error when an address cannot be bound. Once started (or stopped), a further
    // call does nothing. Thread-safe.
    void start();
    // Stops accepting and discovery, then ends every connection and waits for their threads:
    // when it returns, every connection is closed. The engine's tasks are not touched. Blocks
    // while a connection finishes the request it is serving; idempotent; thread-safe.
    void stop();

    // Takes `users` for every logon that starts from now on; connections already served stay
    // served. False, keeping the users it has, when `users` is empty and it has users: a
    // running server never falls back to serving without logon. Thread-safe.
    bool replaceUsers(UserStore users);

    std::uint16_t port() const;
    std::uint16_t discoveryPort() const; // 0 without discovery
    std::size_t connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ffserver::net
