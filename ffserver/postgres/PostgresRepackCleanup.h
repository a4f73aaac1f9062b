// What an interrupted online pack leaves on a table, and dropping it with pg_repack's own
// function.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;
class PostgresRows;

// One backend of a pg_repack run this server started: its pid and the start of its session,
// so that a pid a later session took over is never mistaken for it.
struct RepackSession {
    std::string pid;
    std::string backendStart;
};

// The sessions of the pg_repack run on table `tableOid` as our watcher sees them: the one
// holding pg_repack's advisory lock on the table and those of `ours`. Each row: pid, the pids
// blocking it ("a,b"), the start of its statement. Reading only: nothing is ended.
std::optional<PostgresRows> repackSessions(PostgresConnection& db, const std::string& tableOid,
                                           const std::vector<RepackSession>& ours);

// The session of this database that holds pg_repack's advisory lock on table `tableOid`, when
// it bears pg_repack's application name and began at `since` (a timestamp of the database) or
// later: the first session of the run we started then, which took that lock. Nothing when no
// session does or the catalog cannot be read.
std::optional<RepackSession> repackLockSession(PostgresConnection& db, const std::string& tableOid,
                                               const std::string& since);

// Session `pid` when it bears pg_repack's application name and began at `since` or later.
std::optional<RepackSession> repackSession(PostgresConnection& db, const std::string& pid,
                                           const std::string& since);

// Ends the sessions of `ours` that are still those sessions (same pid, same start), waiting up
// to 5 s for each: only the sessions of a run this server started and has stopped. Never
// another session. Blocks for that wait.
void endOurRepackSessions(PostgresConnection& db, const std::vector<RepackSession>& ours);

// The pid of the session holding pg_repack's advisory lock on table `tableOid` in this
// database: "" when none holds it, nothing when the catalog cannot be read.
std::optional<std::string> repackLockHolder(PostgresConnection& db, const std::string& tableOid);

// The bytes of pg_repack's copy and log table of table `tableOid` (0 when there are none).
std::int64_t repackLeftoverBytes(PostgresConnection& db, const std::string& tableOid);

// Whether pg_repack left anything of a pack of table `tableOid` in the database: its trigger
// on the table, its log table, key type or copy in schema repack. False also when the
// catalog could not be read (db.error() says why).
bool hasRepackLeftovers(PostgresConnection& db, const std::string& tableOid);

// The oids of the tables of the database that have such leftovers; empty on failure.
std::vector<std::string> tablesWithRepackLeftovers(PostgresConnection& db);

// Drops what an interrupted pg_repack left on table `tableOid` with the extension's own
// repack.repack_drop, unless a pg_repack still works on the table (it holds the table's
// pg_repack advisory lock for more than 3 s: the sessions of a server that died end within a
// second, their client gone): then kTableLocked naming its session, which is left alone. A
// statement that failed (the table locked by another session beyond the connection's lock_timeout,
// the database gone) answers kTaskFailed with `dbFailed` set and db.error() saying why. kOk when
// nothing was left. `dropped` is true when something was dropped. Blocks for the drop's lock wait
// at most.
Status dropRepackLeftovers(PostgresConnection& db, const std::string& tableOid, bool& dropped,
                           bool& dbFailed);

} // namespace ffserver
