// One client's TCP connection at the server: reads frames, answers requests in order.
#pragma once

#include "ffserver/net/FrameDecoder.h"
#include "ffserver/net/Messages.h"
#include "ffserver/net/ServerContext.h"

#include <asio.hpp>
#include <atomic>
#include <string>

namespace ffserver::net {

// Runs on its own thread (run() blocks), so that a request that waits at the engine (an
// open waiting for a lock, a status long poll) holds up no other client. A malformed or
// unexpected frame ends this connection with the reason logged; nothing a peer sends ends
// the server. The engine releases the client's opens when the connection ends; its tasks
// keep running.
class Connection {
public:
    Connection(asio::ip::tcp::socket socket, ServerContext& context);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the peer until it goes, misbehaves or stop() is called. Never throws.
    void run();
    // Thread-safe: ends run() soon (shuts the socket down).
    void stop();
    bool finished() const { return finished_; }
    const std::string& peer() const { return peer_; }

private:
    enum class State { AwaitHello, AwaitLogonStart, AwaitLogonProof, Ready };
    // Handles one frame; false ends the connection (reason in `why`).
    bool handle(const Frame& frame, std::string& why);
    bool handleHello(const Frame& frame, std::string& why);
    bool handleLogonStart(const Frame& frame);
    bool handleLogonProof(const Frame& frame, std::string& why);
    bool handleRequest(const Frame& frame, std::string& why);
    bool send(const std::vector<std::uint8_t>& bytes);
    void waitUntil(FailureThrottle::Clock::time_point when);

    asio::ip::tcp::socket socket_;
    ServerContext& context_;
    std::string peer_;
    std::string peerAddress_;
    bool peerIsLoopback_ = false;
    ClientId client_ = 0;
    bool registered_ = false;
    State state_ = State::AwaitHello;
    FrameDecoder decoder_;
    // logon in progress
    std::string logonUser_;
    std::string authMessage_;
    const UserRecord* logonRecord_ = nullptr;
    int failedLogons_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
};

} // namespace ffserver::net
