// One libpq connection, with statements whose values travel as parameters.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <chrono>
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
};

} // namespace ffserver
