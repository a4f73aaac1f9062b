// Finding and dropping the leftovers of an interrupted pg_repack.
#include "ffserver/postgres/PostgresRepackCleanup.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresLockHolders.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace ffserver {

namespace {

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

// The holder of pg_repack's advisory lock on table $1. pg_locks lists the whole cluster's
// locks, and a table of another database may bear the same oid (a database made from a
// template holding tables keeps their oids): only this database's lock.
#define REPACK_LOCK_HOLDER                                                                         \
    "SELECT l.pid FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted "                    \
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "           \
    "AND l.classid = 16185446 AND l.objsubid = 2 "                                                 \
    "AND l.objid::text::bigint = ($1::bigint + 2147483648) % 4294967296"

// The run's sessions as the watcher sees them: the advisory lock's holder and ours ($2).
constexpr const char* kSessions =
    "SELECT a.pid, array_to_string(pg_blocking_pids(a.pid), ','), left(a.query, 80) "
    "FROM pg_stat_activity a WHERE a.pid <> pg_backend_pid() "
    "AND (a.pid = ANY($2::int[]) OR a.pid IN (" REPACK_LOCK_HOLDER "))";

constexpr const char* kLockHolder = REPACK_LOCK_HOLDER " LIMIT 1";

constexpr const char* kLockSession =
    "SELECT a.pid, a.backend_start::text FROM pg_stat_activity a "
    "WHERE a.application_name = 'pg_repack' AND a.backend_start >= $2::timestamptz "
    "AND a.pid IN (" REPACK_LOCK_HOLDER ")";

constexpr const char* kSession =
    "SELECT a.pid, a.backend_start::text FROM pg_stat_activity a WHERE a.pid = $1::int "
    "AND a.application_name = 'pg_repack' AND a.backend_start >= $2::timestamptz";

// Ends a session of ours only while it is still the same one.
constexpr const char* kTerminateOurs =
    "SELECT pg_terminate_backend(a.pid, 5000) FROM pg_stat_activity a "
    "WHERE a.pid = $1::int AND a.backend_start = $2::timestamptz "
    "AND a.application_name = 'pg_repack'";

constexpr const char* kLeftoverBytes =
    "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'repack' "
    "AND c.relname IN ('log_' || $1, 'table_' || $1)";

// How long a cleanup waits for a pg_repack whose client died to let go of the table.
constexpr auto kDyingRun = std::chrono::seconds(3);

} // namespace

std::optional<PostgresRows> repackSessions(PostgresConnection& db, const std::string& tableOid,
                                           const std::vector<RepackSession>& ours) {
    std::string pids = "{";
    for (const auto& session : ours) {
        if (pids.size() > 1)
            pids += ',';
        pids += session.pid;
    }
    pids += '}';
    return db.query(kSessions, {tableOid, pids});
}

std::optional<RepackSession> repackLockSession(PostgresConnection& db, const std::string& tableOid,
                                               const std::string& since) {
    const auto rows = db.query(kLockSession, {tableOid, since});
    if (!rows || rows->size() != 1)
        return std::nullopt;
    return RepackSession{rows->text(0, 0), rows->text(0, 1)};
}

std::optional<RepackSession> repackSession(PostgresConnection& db, const std::string& pid,
                                           const std::string& since) {
    const auto rows = db.query(kSession, {pid, since});
    if (!rows || rows->size() != 1)
        return std::nullopt;
    return RepackSession{rows->text(0, 0), rows->text(0, 1)};
}

void endOurRepackSessions(PostgresConnection& db, const std::vector<RepackSession>& ours) {
    for (const auto& session : ours)
        db.query(kTerminateOurs, {session.pid, session.backendStart});
}

std::optional<std::string> repackLockHolder(PostgresConnection& db, const std::string& tableOid) {
    const auto rows = db.query(kLockHolder, {tableOid});
    if (!rows)
        return std::nullopt;
    return rows->size() > 0 ? rows->text(0, 0) : std::string();
}

std::int64_t repackLeftoverBytes(PostgresConnection& db, const std::string& tableOid) {
    const auto rows = db.query(kLeftoverBytes, {tableOid});
    std::int64_t bytes = 0;
    if (rows && rows->size() == 1) {
        const std::string text = rows->text(0, 0);
        std::from_chars(text.data(), text.data() + text.size(), bytes);
    }
    return bytes;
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
    // A pg_repack whose client died (our server killed) ends within a second: it is waited for.
    const auto deadline = std::chrono::steady_clock::now() + kDyingRun;
    bool mine = false;
    for (;;) {
        const auto locked = db.query(kTryLock, {tableOid});
        if (!locked || locked->size() != 1) {
            dbFailed = true;
            return kTaskFailed;
        }
        mine = locked->text(0, 0) == "t";
        if (mine || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!mine) {
        // Another client's run: reported, never ended.
        const auto holder = repackLockHolder(db, tableOid);
        return Status(kTableLocked,
                      "a pg_repack run of another client is packing the table" +
                          (holder && !holder->empty() ? " (" + describeBackend(db, *holder) + ")"
                                                      : std::string()) +
                          "; it was left alone");
    }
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
