// How a PostgreSQL failure becomes one of our result codes.
#pragma once

#include "ffserver/engine/WireNames.h"
#include "ffserver/postgres/PostgresConnection.h"

namespace ffserver {

// What we were doing when the failure came.
enum class PostgresStep {
    Connecting, // opening a connection
    Working,    // a statement on an open connection
};

// The code for `error`: undefined table 8717, undefined index 8719, insufficient privilege
// 8730, lock not available 8714, too many connections 8738 (the server or our pool has
// no free connection), no connection 8727 while connecting and 8728 once
// connected (also when the server was shut down under us), a statement we cancelled because
// the engine is stopping 8723 (`stopping`), anything else 8724. Never throws.
ResultCode mapPostgresError(const PostgresError& error, PostgresStep step, bool stopping);

// The reason a person reads for `error`: "PostgreSQL: " and the server's primary message,
// its detail in parentheses when it gave one; for a failure without an answer (no
// connection) libpq's message. Whatever looks like a password in it (password=..., the
// password of a URI) is masked. Never throws but for memory.
std::string postgresReason(const PostgresError& error);

// `text` with every password libpq could have echoed masked as "***": the value of a
// password keyword (any case, quoted or not) and the password part of a URI's user info.
std::string withoutPasswords(std::string text);

} // namespace ffserver
