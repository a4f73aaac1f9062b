// What an interrupted online pack leaves on a table, and dropping it with pg_repack's own
// function.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <optional>
#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;
class PostgresRows;

// The sessions of the pg_repack run on table `tableOid`: the one holding pg_repack's advisory
// lock on the table, and `otherPid` when given (its second session, which the run names in its
// echo). Each row: pid, the pids blocking it ("a,b"), the start of its statement.
std::optional<PostgresRows> repackSessions(PostgresConnection& db, const std::string& tableOid,
                                           const std::string& otherPid);

// Ends those sessions (pg_terminate_backend, waiting up to 5 s each): only for a run this
// server started and has stopped. Blocks for that wait.
void endRepackSessions(PostgresConnection& db, const std::string& tableOid,
                       const std::string& otherPid);

// Whether pg_repack left anything of a pack of table `tableOid` in the database: its trigger
// on the table, its log table, key type or copy in schema repack. False also when the
// catalog could not be read (db.error() says why).
bool hasRepackLeftovers(PostgresConnection& db, const std::string& tableOid);

// The oids of the tables of the database that have such leftovers; empty on failure.
std::vector<std::string> tablesWithRepackLeftovers(PostgresConnection& db);

// Drops what an interrupted pg_repack left on table `tableOid` with the extension's own
// repack.repack_drop, unless a pg_repack still works on the table (it holds the table's
// pg_repack advisory lock for more than 3 s: the sessions of a server that died end within a
// second, their client gone): then kTableLocked. A statement that failed (the table locked by
// another session beyond the connection's lock_timeout, the database gone) answers
// kTaskFailed with `dbFailed` set and db.error() saying why. kOk when nothing was left.
// `dropped` is true when something was dropped. Blocks for the drop's lock wait at most.
Status dropRepackLeftovers(PostgresConnection& db, const std::string& tableOid, bool& dropped,
                           bool& dbFailed);

} // namespace ffserver
