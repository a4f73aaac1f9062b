// One libpq connection, with statements whose values travel as parameters.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace ffserver {

// What a failed call learnt from PostgreSQL: its SQLSTATE ("" when the failure was not the
// server's answer, e.g. a lost connection) and its message (one line, no trailing newline).
struct PostgresError {
    PostgresError() = default;
    PostgresError(std::string state, std::string text, bool bad, std::string primaryText = {},
                  std::string detailText = {})
        : sqlstate(std::move(state)), message(std::move(text)), connectionBad(bad),
          primary(std::move(primaryText)), detail(std::move(detailText)) {}

    std::string sqlstate;
    std::string message;
    bool connectionBad = false; // the connection is gone: the call may not have reached it
    // The server's own words when it answered with an error: its primary message and its
    // detail (each one line, "" when not given). Empty for a failure without an answer.
    std::string primary;
    std::string detail;
};

// The rows of a statement's answer, as text. Owns the libpq result (copies share it).
// The whole number at the start of `text`, as PostgreSQL prints one; 0 when there is none.
std::int64_t parseInteger(const std::string& text);

class PostgresRows {
public:
    explicit PostgresRows(pg_result* result);

    int size() const;
    // The value of `column` in `row` ("" for NULL).
    std::string text(int row, int column) const;
    bool isNull(int row, int column) const;

private:
    std::shared_ptr<pg_result> result_;
};

// Not thread-safe: one thread uses a connection at a time. Never throws.
class PostgresConnection {
public:
    // Connects with `conninfo` (a URI or keyword=value string; libpq supplies the password
    // from ~/.pgpass, PGPASSFILE, a service file, or the server trusts the peer). Blocks up
    // to libpq's connect timeout (10 s unless the address says otherwise).
    explicit PostgresConnection(const std::string& conninfo);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // Whether the connection is up; when not, error() says why.
    bool ok() const;
    // Whether it is up and outside any transaction, so that another task may use it.
    bool idle() const;
    const PostgresError& error() const { return error_; }
    // The process id of the server backend that serves this connection.
    int backendPid() const;
    // Whether a connection that sat idle is still up: reads what the server sent meanwhile
    // without waiting (a server that ended the session sent its farewell or closed the
    // socket), so a broken kept connection is known before the next statement is sent.
    bool stillUp();
    // "host:port" as libpq reached it (a socket directory for a Unix socket); "" when down.
    std::string serverAddress() const;

    // Where the server's warnings go: each as one line of plain text, escaped, without its
    // trailing newline. Notices below WARNING (NOTICE, INFO, DEBUG, LOG) are dropped, and
    // without a sink every one is: nothing reaches standard error raw.
    void setNoticeSink(std::function<void(const std::string&)> sink);
    // Keeps `slot` for as long as this connection lives: a pool's count of open connections
    // (PostgresConnectionPool) goes down when the connection is destroyed, wherever that is.
    void holdSlot(std::shared_ptr<void> slot) { slot_ = std::move(slot); }

    // Where the live connection went, as libpq resolved it (defaults, a service file, the
    // host of a list that answered): empty fields when it is down. hostaddr is the address
    // reached, "" when it went through a Unix socket.
    struct Endpoint {
        std::string database, user, host, hostaddr, port;
    };
    Endpoint endpoint() const;

    // Runs one statement with its parameters (text, none NULL) and waits for its answer.
    // Gives the rows, or nothing with error() set.
    std::optional<PostgresRows> query(const std::string& sql,
                                      const std::vector<std::string>& params = {});

    // Like query, but while the statement runs calls `tick` every `every`; when a tick
    // answers true, asks the server to cancel the statement and waits for its end, at most
    // 15 s: then the connection is closed (ok() turns false).
    std::optional<PostgresRows> queryWatched(const std::string& sql,
                                             std::chrono::milliseconds every,
                                             const std::function<bool()>& tick);

    // `name` quoted as an SQL identifier by libpq (e.g. Orders -> "Orders"), or "" when
    // libpq cannot (the connection is down or out of memory).
    std::string quoteIdentifier(const std::string& name) const;

private:
    void setErrorFromConnection();
    bool takeResult(pg_result* result, std::optional<PostgresRows>& rows);

    pg_conn* conn_ = nullptr;
    PostgresError error_;
    // Heap-held so that libpq's callback keeps its address when the connection object moves.
    std::unique_ptr<std::function<void(const std::string&)>> noticeSink_;
    std::shared_ptr<void> slot_; // released after the connection is closed
};

} // namespace ffserver
