// The connections of this process to one PostgreSQL server: a bounded number, shared by all
// aliases on that server, kept idle for a while and then closed.
#pragma once

#include "ffserver/postgres/PostgresConnection.h"
#include "util/Clock.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ffserver {

// What a server says of its connection slots, read on one of our connections (which counts).
struct PostgresSlots {
    int maxConnections = 0; // max_connections
    int reserved = 0;       // superuser_reserved_connections
    int inUse = 0;          // client backends of the whole cluster, ours among them
    int roleLimit = -1;     // the connected role's CONNECTION LIMIT (-1: none)
    int databaseLimit = -1; // the database's CONNECTION LIMIT (-1: none)
};

// How many more connections the server can give us and still keep its reserved slots and two
// more free for everyone else: max_connections - superuser_reserved_connections - in use - 2.
// Negative when the connection the reading was taken on is already one too many. Pure.
int connectionHeadroom(const PostgresSlots& slots);

// Reads the server's slots on `db`; false (and `slots` untouched) when it cannot.
bool readConnectionSlots(PostgresConnection& db, PostgresSlots& slots);

// Thread-safe. Every connection it opens holds one of its slots until the connection is
// destroyed, whoever destroys it; connections given back wait idle, for the same key, until
// the idle timeout closes them (a thread of the pool does, with no task running). A new
// connection is refused, as if the server had answered SQLSTATE 53300 (too many
// connections), when the pool has `limit` open and none idle to close, when the server's own
// headroom (connectionHeadroom) is gone, or when the server refuses it for that reason; the
// caller then waits for one of the pool's connections to come back, up to its deadline.
class PostgresConnectionPool {
public:
    struct Settings {
        int limit = 8;                                // connections open at once, busy or idle
        std::chrono::milliseconds idleTimeout{30000}; // an idle connection is closed after it
        const util::Clock* clock = nullptr;           // nullptr: util::steadyClock()
    };
    // Makes a new connection for the caller's key; nullptr with the error set when it fails.
    using Connect = std::function<std::unique_ptr<PostgresConnection>(PostgresError&)>;

    // Starts the thread that closes idle connections.
    explicit PostgresConnectionPool(Settings settings);
    // Closes the idle connections and stops the thread; connections still out close on their
    // own. Blocks until the thread has ended.
    ~PostgresConnectionPool();
    PostgresConnectionPool(const PostgresConnectionPool&) = delete;
    PostgresConnectionPool& operator=(const PostgresConnectionPool&) = delete;

    // The pool of the server that `conninfo` reaches (its host, port and service as libpq
    // reads them, defaults and environment included), shared by every holder in this process;
    // made with `settings` when none is held, else given `settings` as its new ones. Never
    // throws but for memory.
    static std::shared_ptr<PostgresConnectionPool> forServer(const std::string& conninfo,
                                                             const Settings& settings);
    // The server part of `conninfo` that forServer tells pools apart by.
    static std::string serverKey(const std::string& conninfo);

    // Applies a new limit and idle timeout (and clock) at once.
    void setSettings(const Settings& settings);

    // A connection for `key` (the caller's address and session settings): when `reuse`, an
    // idle one of that key that is still up (`reused` true), else a new one from `connect`.
    // Blocks while connecting and, when there is no room, until one of the pool's connections
    // comes back, `stop()` holds or `deadline` passes. nullptr with `error` set when it
    // fails: the connect's own error, SQLSTATE 53300 with "the database server has no free
    // connection (N of M in use)" when there was no room, or a lost connection when stopped.
    std::unique_ptr<PostgresConnection> take(const std::string& key, const Connect& connect,
                                             bool reuse, util::Clock::TimePoint deadline,
                                             const std::function<bool()>& stop, bool& reused,
                                             PostgresError& error);
    // Keeps `db` idle for the next take of `key` when it is up and outside any transaction;
    // otherwise closes it. Never blocks on the server.
    void giveBack(const std::string& key, std::unique_ptr<PostgresConnection> db);

    // Connections open now (busy and idle), and of those the idle ones.
    int openCount() const;
    int idleCount() const;
    const util::Clock& clock() const;

private:
    struct State;
    void closeIdle();

    std::shared_ptr<State> state_;
    std::thread closer_;
};

// A connection taken from a pool and given back to it when the lease ends (destroyed or
// handed back): kept idle when it is up and outside any transaction, closed otherwise.
class PostgresLease {
public:
    PostgresLease() = default;
    PostgresLease(PostgresConnectionPool& pool, std::string key,
                  std::unique_ptr<PostgresConnection> db)
        : pool_(&pool), key_(std::move(key)), db_(std::move(db)) {}
    ~PostgresLease() { handBack(); }
    PostgresLease(PostgresLease&& other) noexcept = default;
    PostgresLease& operator=(PostgresLease&& other) noexcept {
        if (this != &other) {
            handBack();
            pool_ = other.pool_;
            key_ = std::move(other.key_);
            db_ = std::move(other.db_);
        }
        return *this;
    }

    explicit operator bool() const { return db_ != nullptr; }
    PostgresConnection& operator*() const { return *db_; }
    PostgresConnection* operator->() const { return db_.get(); }
    PostgresConnection* get() const { return db_.get(); }
    // Puts `db` in place of the leased connection, which is closed.
    void replace(std::unique_ptr<PostgresConnection> db) { db_ = std::move(db); }
    // Gives the connection back now.
    void handBack() {
        if (pool_ && db_)
            pool_->giveBack(key_, std::move(db_));
        db_.reset();
    }

private:
    PostgresConnectionPool* pool_ = nullptr;
    std::string key_;
    std::unique_ptr<PostgresConnection> db_;
};

} // namespace ffserver
