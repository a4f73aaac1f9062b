// Converts SQLite and system error numbers to the server's result codes.
#include "ffserver/sqlite/SqliteErrors.h"

#include <cerrno>
#include <cstring>
#include <sqlite3.h>

namespace ffserver {

namespace {

// One storage call runs on one thread from start to end, so the words of its failure wait
// here until the call's caller takes them.
thread_local std::string sqliteReason;

} // namespace

std::string takeSqliteReason() {
    std::string taken;
    // Swapping with a fresh string empties the stored words, so an old reason cannot be attached
    // to a later failure.
    taken.swap(sqliteReason);
    return taken;
}

ResultCode resultFromSqlite(int sqliteCode) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR.
    const int primary = sqliteCode & 0xff;
    // Success leaves earlier words in place; only a take or a newer failure replaces them.
    if (primary != SQLITE_OK && primary != SQLITE_DONE && primary != SQLITE_ROW)
        sqliteReason = sqlite3_errstr(sqliteCode);
    switch (primary) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return kTableLocked;
    case SQLITE_READONLY:
        return kTableReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return kCorruptTable;
    // Symbolic links refused at opening end here too, their extended code having this primary one.
    case SQLITE_CANTOPEN:
        return kNoSuchTable;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return kAccessDenied;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_PROTOCOL:
        return kIoError;
    case SQLITE_INTERRUPT:
        return kServerShuttingDown;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
        return kInternalError;
    // Takes in SQLITE_ERROR, constraint failures and the SQLITE_MISUSE that SqliteStatement sets
    // for empty SQL.
    default:
        return kTaskFailed;
    }
}

ResultCode resultFromSqlite(int sqliteCode, sqlite3* db) {
    const ResultCode result = resultFromSqlite(sqliteCode);
    const int primary = sqliteCode & 0xff;
    // Other codes are left out because the connection's system errno could stem from an earlier
    // failure.
    const int system =
        db && (primary == SQLITE_IOERR || primary == SQLITE_FULL) ? sqlite3_system_errno(db) : 0;
    // Appends to the words the call above has just stored, so that call must come first.
    if (system != 0)
        sqliteReason += std::string(": ") + std::strerror(system);
    return result;
}

// Takes the number as an argument so callers can copy errno before other calls change it.
ResultCode resultFromErrno(int error) {
    switch (error) {
    case 0:
        return kOk;
    case ENOENT:
    case ENOTDIR:
        return kNoSuchTable;
    case EACCES:
    case EPERM:
        return kAccessDenied;
    case EROFS:
        return kTableReadOnly;
    case ENAMETOOLONG:
        return kInvalidName;
    default:
        return kIoError;
    }
}

} // namespace ffserver
