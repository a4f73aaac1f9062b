// What an interrupted online pack leaves on a table, and dropping it with pg_repack's own
// function.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;

// The application name our pg_repack runs connect with: "ffserver pack <our pid> <table oid>",
// so that the server can tell its own pg_repack sessions (and those of a server that died)
// from anyone else's.
std::string repackApplicationName(const std::string& tableOid);

// Ends the backends of our own pg_repack runs on the table whose server process is gone (or,
// when `ours` is set, that this process started), and waits up to 5 s each for it to end.
// Never touches another program's session. Blocks for that wait.
void endOurRepackSessions(PostgresConnection& db, const std::string& tableOid, bool ours);

// Whether pg_repack left anything of a pack of table `tableOid` in the database: its trigger
// on the table, its log table, key type or copy in schema repack. False also when the
// catalog could not be read (db.error() says why).
bool hasRepackLeftovers(PostgresConnection& db, const std::string& tableOid);

// The oids of the tables of the database that have such leftovers; empty on failure.
std::vector<std::string> tablesWithRepackLeftovers(PostgresConnection& db);

// Drops what an interrupted pg_repack left on table `tableOid` with the extension's own
// repack.repack_drop, unless a pg_repack still works on the table (it holds the table's
// pg_repack advisory lock): then kTableLocked. A statement that failed (the table locked by
// another session beyond the connection's lock_timeout, the database gone) answers
// kTaskFailed with `dbFailed` set and db.error() saying why. kOk when nothing was left.
// `dropped` is true when something was dropped. Blocks for the drop's lock wait at most.
Status dropRepackLeftovers(PostgresConnection& db, const std::string& tableOid, bool& dropped,
                           bool& dbFailed);

} // namespace ffserver
