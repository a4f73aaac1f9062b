// Finding and dropping the leftovers of an interrupted pg_repack.
#include "ffserver/postgres/PostgresRepackCleanup.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace ffserver {

namespace {

const char* const kAppPrefix = "ffserver pack ";

// pg_repack's advisory lock on a table: its key 16185446 and the table's oid, as it takes it.
constexpr const char* kTryLock =
    "SELECT pg_try_advisory_lock(16185446, CAST(-2147483648 + $1::bigint AS integer))";
constexpr const char* kUnlock =
    "SELECT pg_advisory_unlock(16185446, CAST(-2147483648 + $1::bigint AS integer))";

constexpr const char* kHasLeftovers =
    "SELECT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = $1::oid "
    "AND tgname = 'repack_trigger') "
    "OR EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'repack' AND c.relname IN ('log_' || $1, 'table_' || $1)) "
    "OR EXISTS (SELECT 1 FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
    "WHERE n.nspname = 'repack' AND t.typname = 'pk_' || $1)";

constexpr const char* kTablesWithLeftovers =
    "SELECT DISTINCT x.oid::text FROM ("
    "SELECT tgrelid AS oid FROM pg_trigger WHERE tgname = 'repack_trigger' "
    "UNION SELECT substring(c.relname FROM '^(?:log|table)_([0-9]+)$')::oid FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'repack' "
    "AND c.relname ~ '^(log|table)_[0-9]+$' "
    "UNION SELECT substring(t.typname FROM '^pk_([0-9]+)$')::oid FROM pg_type t "
    "JOIN pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = 'repack' "
    "AND t.typname ~ '^pk_[0-9]+$') x JOIN pg_class c ON c.oid = x.oid";

bool processGone(const std::string& pid) {
    const long number = std::strtol(pid.c_str(), nullptr, 10);
    return number <= 0 || (::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH);
}

} // namespace

std::string repackApplicationName(const std::string& tableOid) {
    return kAppPrefix + std::to_string(::getpid()) + " " + tableOid;
}

void endOurRepackSessions(PostgresConnection& db, const std::string& tableOid, bool ours) {
    const auto rows = db.query("SELECT pid, application_name FROM pg_stat_activity "
                               "WHERE application_name LIKE $1 AND pid <> pg_backend_pid()",
                               {std::string(kAppPrefix) + "% " + tableOid});
    for (int r = 0; rows && r < rows->size(); ++r) {
        // "ffserver pack <pid> <oid>": whose server started it.
        const std::string name = rows->text(r, 1);
        const std::string rest = name.substr(std::string(kAppPrefix).size());
        const std::string serverPid = rest.substr(0, rest.find(' '));
        const bool mine = serverPid == std::to_string(::getpid());
        if ((ours && mine) || (!mine && processGone(serverPid)))
            db.query("SELECT pg_terminate_backend($1::int, 5000)", {rows->text(r, 0)});
    }
}

bool hasRepackLeftovers(PostgresConnection& db, const std::string& tableOid) {
    const auto rows = db.query(kHasLeftovers, {tableOid});
    return rows && rows->size() == 1 && rows->text(0, 0) == "t";
}

std::vector<std::string> tablesWithRepackLeftovers(PostgresConnection& db) {
    std::vector<std::string> oids;
    const auto rows = db.query(kTablesWithLeftovers);
    for (int r = 0; rows && r < rows->size(); ++r)
        oids.push_back(rows->text(r, 0));
    return oids;
}

Status dropRepackLeftovers(PostgresConnection& db, const std::string& tableOid, bool& dropped,
                           bool& dbFailed) {
    dropped = false;
    dbFailed = false;
    const auto left = db.query(kHasLeftovers, {tableOid});
    if (!left || left->size() != 1) {
        dbFailed = true;
        return kTaskFailed;
    }
    if (left->text(0, 0) != "t")
        return kOk;
    // A pg_repack of a server that died may still be ending: its sessions are ours to end.
    endOurRepackSessions(db, tableOid, false);
    const auto locked = db.query(kTryLock, {tableOid});
    if (!locked || locked->size() != 1) {
        dbFailed = true;
        return kTaskFailed;
    }
    if (locked->text(0, 0) != "t")
        return Status(kTableLocked, "a pg_repack run of another client is packing the table");
    // repack_drop takes the table exclusively and drops the log table, the key type, the
    // trigger and the copy, whichever exist; a failure rolls all of it back.
    const bool ok = db.query("SELECT repack.repack_drop($1::oid, 4)", {tableOid}).has_value();
    db.query(kUnlock, {tableOid});
    if (!ok) {
        dbFailed = true;
        return kTaskFailed;
    }
    dropped = true;
    return kOk;
}

} // namespace ffserver
