// One online pack of a PostgreSQL table: the pg_repack client program run as a child of the
// task, watched from a connection of ours.
//
// Before it starts, what an earlier interrupted pack left on the table is dropped and the
// checks of PostgresRepackChecks refuse what pg_repack cannot do. pg_repack then runs with
// --no-kill-backend (it never cancels another session), --wait-timeout from the task wait,
// --no-analyze (as VACUUM FULL, the offline pack, does not analyse either) and --echo, whose
// echoed statements tell which step it is in. Its sessions connect with the alias's address
// (handed over in libpq's environment variables, so no password is ever on a command line)
// under the application name "pg_repack" (by which concurrent pg_repack runs leave each other
// out of the transactions they wait for), and with client_connection_check_interval set, so
// that they end within a second of our server's death. Its sessions are known by the
// advisory lock it holds on the table and by the second session's pid in its echo. The longest
// exclusive hold is timed from the echo: from the statement after a granted ACCESS EXCLUSIVE lock
// to the COMMIT or ROLLBACK that ends its transaction.
//
// Every lock wait of its sessions (pg_blocking_pids) and its wait for older transactions
// ends after the task wait with kTableLocked and the blocking backend's pid, application and
// query start. A cancel, a wait given up, a failure or a lost database kills the child, ends
// its sessions and drops what it left with repack.repack_drop; what cannot be dropped now
// (the database is gone) is dropped by the next task on the table or the next server start.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/postgres/PostgresRepackChecks.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ffserver {

class PostgresConnection;
struct PostgresError;

class PostgresRepack {
public:
    struct Settings {
        std::string conninfo; // the alias's address, without password
        std::string schema;
        std::int32_t lockTimeoutMs = 10000;
        std::chrono::milliseconds progressEvery{55};
        PostgresDiskSettings disk; // the free disk space check before the copy
        std::string program;       // pg_repack; empty: the installed one (findRepackProgram)
    };
    // The code and reason for a failed statement, logged with what was being done.
    using Failure = std::function<Status(const std::string& what, const PostgresError& error)>;
    // A new connection with lock_timeout set, or nullptr with `error` set.
    using Connect = std::function<std::unique_ptr<PostgresConnection>(PostgresError& error)>;

    PostgresRepack(Settings settings, LogSink log, Failure failure, Connect connect);

    // Packs table `table` (oid `tableOid`) online, watching from `db` (whose lock_timeout is
    // the task wait; it is left as it was). Blocks until pg_repack ends or is stopped.
    // Reports progress and phases to `progress`; stops soon after progress.stopRequested().
    // `outcome` is filled whenever the pack ran. Never throws but for memory.
    Status run(PostgresConnection& db, const std::string& table, const std::string& tableOid,
               TaskProgress& progress, PackOutcome& outcome);

private:
    struct Run;
    Status watch(Run& run, PostgresConnection& db, TaskProgress& progress);
    // Kills the child, ends its sessions and drops what it left; `why` is the answer.
    Status stop(Run& run, PostgresConnection& db, Status why);
    void dropLeftovers(PostgresConnection& db, const std::string& tableOid);

    const Settings settings_;
    const LogSink log_;
    const Failure failure_;
    const Connect connect_;
};

// The installed pg_repack client: the one of PostgreSQL 15 (Debian's postgresql-15-repack),
// else of the newest PostgreSQL that has one, else /usr/bin/pg_repack; "" when none is.
std::string findRepackProgram();

} // namespace ffserver
