// The server's open connections, each served on a thread of its own, and their removal when
// they end.
#pragma once

#include "ffserver/net/Connection.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ffserver::net {

// Owns every connection the server serves. A connection that ends takes itself out of the
// books on its way out, so its socket is closed and its place freed at once: nothing polls for
// ended connections. Thread-safe; stopAll() must not be called from a connection's thread.
class ConnectionManager {
public:
    ConnectionManager() = default;
    // Stops every connection and waits for their threads.
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Takes `connection` and runs it on a new thread. Returns false, dropping the connection,
    // once stopAll() has begun. Throws std::system_error when no thread can be made (the
    // connection is dropped then too); the caller releases what it booked for it.
    bool start(std::unique_ptr<Connection> connection);
    // Asks connection `id` to end, its place given to another peer, and blocks until it has
    // (5 s at most); nothing when it has ended already.
    void evict(std::uint64_t id);
    // Refuses new connections, ends every one and blocks until all their threads have
    // returned: each first answers the request it serves (for a second at most), then is
    // closed. Idempotent.
    void stopAll();
    // The connections being served now.
    std::size_t count() const;

private:
    struct Entry {
        std::unique_ptr<Connection> connection;
        std::thread thread;
    };
    // Called on connection `id`'s own thread as its last act: takes it out of the books and
    // closes it.
    void ended(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable allEnded_;
    std::map<std::uint64_t, Entry> open_;
    // Threads whose connection has ended, joined by the next start() or by stopAll().
    std::vector<std::thread> done_;
    int starting_ = 0; // start() calls between booking a connection and storing its thread
    bool stopping_ = false;
};

} // namespace ffserver::net
