// How the directory storage's failures (SQLite's result codes, the system's errno) become our
// result codes: its only such place. PostgreSQL's are in ffserver/postgres/PostgresErrors.h.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <string>

struct sqlite3;

namespace ffserver {

// The result code for an SQLite result code (primary or extended). SQLITE_OK gives kOk. A
// failure's words (SQLite's text for the code) are kept for takeSqliteReason.
ResultCode resultFromSqlite(int sqliteCode);

// The same for a failure of a call on `db`; an I/O failure's words say the system's reason too
// ("disk I/O error: File too large"), which SQLite's text for the code alone does not.
ResultCode resultFromSqlite(int sqliteCode, sqlite3* db);

// SQLite's words for the latest failure that resultFromSqlite turned into a code on this
// thread, e.g. "database disk image is malformed"; "" when there was none since the last
// take. Taking it forgets it. For the reason a directory alias's failure carries.
std::string takeSqliteReason();

// The result code for an errno value. 0 gives kOk.
ResultCode resultFromErrno(int error);

} // namespace ffserver
