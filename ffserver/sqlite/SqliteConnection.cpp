// RAII around sqlite3 connections and statements.
#include "ffserver/sqlite/SqliteConnection.h"

#include "ffserver/sqlite/SqliteErrors.h"

#include <sqlite3.h>
#include <utility>

namespace ffserver {

// Ties SQLite handles to object lifetimes and reports failures as raw SQLite codes kept in the
// object or returned. A connection opens and probes its file, then statements are prepared on its
// handle; callers check openCode() and prepareCode() first. Parameters are bound before the first
// step(), and columns are read while step() gives SQLITE_ROW.
SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) {
    prepareCode_ =
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, nullptr);
    // SQL holding only blanks or a comment prepares without error but yields no statement; the
    // code is changed so that step() does not answer SQLITE_OK for it.
    if (prepareCode_ == SQLITE_OK && stmt_ == nullptr)
        prepareCode_ = SQLITE_MISUSE;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), prepareCode_(other.prepareCode_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The old statement has to be finalized before its pointer is overwritten, or it would
        // leak.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        prepareCode_ = other.prepareCode_;
    }
    return *this;
}

void SqliteStatement::bindText(int index, const std::string& text) {
    if (stmt_)
        sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
}

int SqliteStatement::step() {
    return stmt_ ? sqlite3_step(stmt_) : prepareCode_;
}

std::int64_t SqliteStatement::columnInt64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::columnText(int column) const {
    // The text is fetched before its byte count, as the fetch may convert the value; using the
    // count keeps embedded zero bytes.
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

bool SqliteStatement::columnIsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int SqliteStatement::columnCount() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

SqliteConnection::SqliteConnection(const std::string& path, bool writable, bool create) {
    // `create` needs `writable`, since SQLite takes the create flag only together with read-write.
    // NOMUTEX leaves out SQLite's own locking, hence the one-thread rule.
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW;
    openCode_ = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (openCode_ == SQLITE_OK) {
        sqlite3_extended_result_codes(db_, 1);
        // An outside process (the sqlite3 shell, say) may hold the file for a moment.
        sqlite3_busy_timeout(db_, 5000);
        // SQLite opens lazily: touch the schema so a non-database file fails here.
        std::int64_t ignored = 0;
        // A new, empty file passes, as count(*) still gives a row holding 0.
        openCode_ = queryInt64("SELECT count(*) FROM sqlite_schema", ignored);
    }
}

SqliteConnection::~SqliteConnection() {
    // With close_v2, a statement that outlives this object keeps the connection alive until it is
    // finalized.
    sqlite3_close_v2(db_);
}

int SqliteConnection::exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

int SqliteConnection::queryInt64(const std::string& sql, std::int64_t& value) {
    SqliteStatement statement(db_, sql);
    if (statement.prepareCode() != SQLITE_OK)
        return statement.prepareCode();
    const int rc = statement.step();
    if (rc == SQLITE_ROW) {
        value = statement.columnInt64(0);
        return SQLITE_OK;
    }
    // A query without rows must not return SQLITE_DONE, which resultFromSqlite turns into kOk.
    return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
}

ResultCode SqliteConnection::toResult(int sqliteCode) {
    return resultFromSqlite(sqliteCode);
}

// For example, a"b becomes "a""b".
std::string quoteIdentifier(const std::string& identifier) {
    std::string quoted = "\"";
    for (const char c : identifier) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return quoted;
}

} // namespace ffserver
