// Where lower layers' error numbers become our result codes: the only such place.
#pragma once

#include "wire/ResultCodes.h"

namespace ffserver {

// The result code for an SQLite result code (primary or extended). SQLITE_OK gives kOk.
ResultCode resultFromSqlite(int sqliteCode);

// The result code for an errno value. 0 gives kOk.
ResultCode resultFromErrno(int error);

} // namespace ffserver
