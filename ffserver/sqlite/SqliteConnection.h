// A thin owner of one SQLite connection and its prepared statements.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ffserver {

// One prepared statement; finalized when destroyed. Not thread-safe (one thread at a time).
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    int prepareCode() const { return prepareCode_; }
    void bindText(int index, const std::string& text);
    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    std::int64_t columnInt64(int column) const;
    std::string columnText(int column) const; // "" for NULL
    bool columnIsNull(int column) const;
    int columnCount() const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int prepareCode_ = 0;
};

// One connection to one table file; closed when destroyed. Not thread-safe: it belongs to
// the thread that opened it.
class SqliteConnection {
public:
    // Opens an existing file (creates one only with `create`). Check openCode() afterwards.
    // A file that is a symbolic link is refused (SQLITE_CANTOPEN_SYMLINK), and so is one
    // attached or written by VACUUM INTO through this connection.
    SqliteConnection(const std::string& path, bool writable, bool create = false);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // The SQLite code of the open (SQLITE_OK when open).
    int openCode() const { return openCode_; }
    sqlite3* handle() const { return db_; }

    // Runs SQL without results; the SQLite result code.
    int exec(const std::string& sql);
    // Runs a query whose first row's first column is an integer; the SQLite result code.
    int queryInt64(const std::string& sql, std::int64_t& value);
    SqliteStatement prepare(const std::string& sql) const { return SqliteStatement(db_, sql); }

    // The SQLite code as our result code (converted in SqliteErrors).
    static ResultCode toResult(int sqliteCode);

private:
    sqlite3* db_ = nullptr;
    int openCode_ = 0;
};

// `identifier` quoted for SQL: wrapped in double quotes, inner quotes doubled.
std::string quoteIdentifier(const std::string& identifier);

} // namespace ffserver
