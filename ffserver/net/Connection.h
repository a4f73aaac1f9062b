// One client's TCP connection at the server: reads frames, takes the peer through the logon,
// then has its requests answered in order by a request handler.
#pragma once

#include "ffserver/net/RequestHandler.h"
#include "ffserver/net/ServerContext.h"
#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ffserver::net {

// Runs on its own thread (run() blocks), so that a request that waits at the engine (an
// open waiting for a lock, a status long poll) holds up no other client. A malformed or
// unexpected frame ends this connection with the reason logged; nothing a peer sends ends
// the server. Until the peer has logged on, only small frames are read and the whole logon
// must be done within the context's deadline. The engine releases the client's opens when
// the connection ends; its tasks keep running.
class Connection {
public:
    // `id` is the connection's entry in the context's admission books, released by run().
    Connection(asio::ip::tcp::socket socket, ServerContext& context, std::uint64_t id);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the peer until it goes, misbehaves or stop() is called. Never throws.
    void run();
    // Thread-safe, never blocks: ends run() soon (shuts the socket down and wakes a logon
    // that waits for its turn).
    void stop();
    // Thread-safe, never blocks: asks run() to end once the request it serves now (if any) has
    // been answered: nothing more is read, but the answer may still be written. stop() then
    // ends whatever is left.
    void stopReading();
    // Thread-safe, never blocks: ends run() soon, logging that the place went to another peer.
    void evict();
    std::uint64_t id() const { return id_; }
    const std::string& peer() const { return peer_; }

private:
    enum class State { AwaitHello, AwaitLogonStart, AwaitLogonProof, Ready };
    // Handles one frame; false ends the connection (reason in `why`).
    bool handle(const wire::Frame& frame, std::string& why);
    bool handleHello(const wire::Frame& frame, std::string& why);
    bool handleLogonStart(const wire::Frame& frame);
    bool handleLogonProof(const wire::Frame& frame, std::string& why);
    bool send(const std::vector<std::uint8_t>& bytes);
    // Reads what the peer sent: the byte count, 0 at its end, -1 with `why` set on failure.
    ssize_t receive(std::uint8_t* buffer, std::size_t size, std::string& why);
    // Books this connection as logged on and lifts the strangers' limits; false when it was
    // evicted meanwhile.
    bool becomeReady(std::string& why);
    // Blocks until the server's clock reaches `when` or stop() is called.
    void waitUntil(util::Clock::TimePoint when);

    asio::ip::tcp::socket socket_;
    ServerContext& context_;
    std::string peer_;
    std::string peerAddress_;
    bool peerIsLoopback_ = false;
    ClientId client_ = 0;
    bool registered_ = false;
    std::optional<RequestHandler> requests_; // once the client is registered
    State state_ = State::AwaitHello;
    wire::FrameDecoder decoder_;
    // logon in progress
    std::string logonUser_;
    std::string authMessage_;
    std::shared_ptr<const UserStore> logonUsers_; // keeps logonRecord_ alive
    const UserRecord* logonRecord_ = nullptr;
    int failedLogons_ = 0;
    const std::uint64_t id_;
    const util::Clock::TimePoint logonDeadline_;
    std::mutex stopMutex_; // guards the change of stopping_ that a waiting logon is woken for
    std::condition_variable stopped_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> evicted_{false};
};

} // namespace ffserver::net
