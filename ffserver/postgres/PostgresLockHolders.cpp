// Naming the sessions that hold a table, after a lock wait of ours ran out.
#include "ffserver/postgres/PostgresLockHolders.h"

namespace ffserver {

namespace {

// Once our wait ran out we no longer wait, so pg_blocking_pids has nothing to say: the
// holders are the sessions with a granted lock on one of the table's relations. Relation oids
// are per database, so only this database's locks count.
constexpr const char* kLockHolders =
    "WITH t AS (SELECT c.oid, c.reltoastrelid FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2), "
    "r AS (SELECT oid FROM t UNION SELECT reltoastrelid FROM t WHERE reltoastrelid <> 0 "
    "UNION SELECT i.indexrelid FROM pg_index i JOIN t ON i.indrelid = t.oid) "
    "SELECT DISTINCT l.pid FROM pg_locks l "
    "WHERE l.locktype = 'relation' AND l.granted AND l.pid <> pg_backend_pid() "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.relation IN (SELECT oid FROM r) ORDER BY l.pid LIMIT 3";

constexpr const char* kBackend =
    "SELECT coalesce(usename::text, ''), coalesce(application_name, ''), "
    "coalesce(to_char(query_start, 'YYYY-MM-DD HH24:MI:SS TZ'), 'none'), "
    "coalesce(state, 'state unknown') FROM pg_stat_activity WHERE pid = $1::int";

} // namespace

std::string describeBackend(PostgresConnection& db, const std::string& pid) {
    std::string text = "backend pid " + pid;
    const auto who = db.query(kBackend, {pid});
    if (!who || who->size() != 1)
        return text;
    return text + " (user \"" + who->text(0, 0) + "\", application \"" + who->text(0, 1) +
           "\", query started " + who->text(0, 2) + ", " + who->text(0, 3) + ")";
}

std::vector<std::string> describeLockHolders(PostgresConnection& db, const std::string& schema,
                                             const std::string& table) {
    std::vector<std::string> holders;
    const auto rows = db.query(kLockHolders, {schema, table});
    for (int i = 0; rows && i < rows->size(); ++i)
        holders.push_back(describeBackend(db, rows->text(i, 0)));
    return holders;
}

std::string withLockHolders(std::string reason, const std::vector<std::string>& holders) {
    for (const auto& holder : holders)
        reason += "; held by " + holder;
    return reason;
}

} // namespace ffserver
