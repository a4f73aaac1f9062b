// The checks that refuse an online pack before pg_repack starts.
#include "ffserver/postgres/PostgresRepackChecks.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <charconv>

namespace ffserver {

namespace {

// The database, the role, whether it is a superuser, and the extension's version ("" when it
// is not installed).
constexpr const char* kWho =
    "SELECT current_database(), current_user, r.rolsuper, "
    "coalesce((SELECT extversion FROM pg_extension WHERE extname = 'pg_repack'), '') "
    "FROM pg_roles r WHERE r.rolname = current_user";

// Whether the table has what pg_repack keys its log on: a valid, non-partial unique index over
// not-null columns only (the primary key is one). The same rule as the extension's view
// repack.primary_keys.
constexpr const char* kHasKey =
    "SELECT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = $1::oid AND i.indisunique "
    "AND i.indisvalid AND i.indpred IS NULL AND 0 <> ALL (i.indkey) AND NOT EXISTS ("
    "SELECT 1 FROM pg_attribute a WHERE a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
    "AND NOT a.attnotnull))";

// What kind of relation it is ('r' a table, 'm' a materialized view, 'p' a partitioned
// table), whether it is logged ('p' permanent, 'u' unlogged), and a partitioned table's
// first partitions.
constexpr const char* kKind =
    "SELECT c.relkind, c.relpersistence, coalesce((SELECT string_agg(quote_ident(p.relname), "
    "', ' ORDER BY p.relname) FROM (SELECT pc.relname FROM pg_inherits h JOIN pg_class pc "
    "ON pc.oid = h.inhrelid WHERE h.inhparent = c.oid ORDER BY pc.relname LIMIT 6) p), '') "
    "FROM pg_class c WHERE c.oid = $1::oid";

// The heap's main fork, which the copy fills anew (measured from its file: the statistics
// collector's counts say nothing after a reset), and each valid index's oid and size
// ("oid:bytes,...").
constexpr const char* kSizes =
    "SELECT pg_relation_size(c.oid), "
    "coalesce((SELECT string_agg(i.indexrelid || ':' || pg_relation_size(i.indexrelid), ',') "
    "FROM pg_index i WHERE i.indrelid = c.oid AND i.indisvalid), '') "
    "FROM pg_class c WHERE c.oid = $1::oid";

// What to run instead, for a table pg_repack cannot pack.
const char* const kOffline =
    "pack it offline instead (ffserver pack without --online, from an alias whose alias-pack "
    "is offline: VACUUM FULL, which holds the table exclusively while it runs)";

} // namespace

Status checkOnlinePack(PostgresConnection& db, const std::string& tableOid,
                       const std::string& table, const PostgresDiskSettings& disk,
                       PostgresRepackSizes& sizes, bool& dbFailed) {
    dbFailed = false;
    const auto fail = [&] {
        dbFailed = true;
        return Status(kTaskFailed);
    };
    // What the relation is decides first: no role or extension makes these packable.
    const auto kind = db.query(kKind, {tableOid});
    if (!kind || kind->size() != 1)
        return fail();
    const std::string relkind = kind->text(0, 0);
    if (relkind == "m")
        return Status(kCannotPackOnline, "\"" + table +
                                             "\" is a materialized view, which pg_repack does "
                                             "not pack: " +
                                             kOffline +
                                             ", or rewrite it with REFRESH MATERIALIZED VIEW");
    if (relkind == "p")
        return Status(kCannotPackOnline,
                      "\"" + table +
                          "\" is a partitioned table, whose rows are in its partitions: pack "
                          "each partition instead" +
                          (kind->text(0, 2).empty() ? std::string(" (it has none yet)")
                                                    : " (" + kind->text(0, 2) + ")"));
    if (kind->text(0, 1) == "u")
        return Status(kCannotPackOnline,
                      "table \"" + table +
                          "\" is UNLOGGED, which pg_repack does not pack: " + kOffline);
    const auto who = db.query(kWho);
    if (!who || who->size() != 1)
        return fail();
    const std::string database = who->text(0, 0);
    const std::string role = who->text(0, 1);
    if (who->text(0, 3).empty())
        return Status(kTaskFailed,
                      "the pg_repack extension is not installed in database \"" + database +
                          "\": run CREATE EXTENSION pg_repack in it as a superuser (pg_repack is "
                          "not a trusted extension), or pack offline");
    if (who->text(0, 2) != "t")
        return Status(kNotPermitted,
                      "role \"" + role +
                          "\" is not a superuser, and pg_repack's functions (repack_swap, "
                          "repack_drop) run only for a superuser: connect the alias as a "
                          "superuser to pack online, or pack offline");
    const auto key = db.query(kHasKey, {tableOid});
    if (!key || key->size() != 1)
        return fail();
    if (key->text(0, 0) != "t")
        return Status(kCannotPackOnline,
                      "table \"" + table +
                          "\" has no primary key and no unique index over not-null columns, "
                          "which pg_repack needs to pack it online: " +
                          kOffline + ", or add one (ALTER TABLE ... ADD PRIMARY KEY)");
    const auto measured = db.query(kSizes, {tableOid});
    if (!measured || measured->size() != 1)
        return fail();
    sizes = PostgresRepackSizes{};
    sizes.heapBytes = parseInteger(measured->text(0, 0));
    const std::string list = measured->text(0, 1);
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        const std::size_t colon = item.find(':');
        sizes.indexOids.push_back(item.substr(0, colon));
        sizes.indexBytes.push_back(parseInteger(item.substr(colon + 1)));
        start = end + 1;
    }
    return checkDiskRoom(db, tableOid, "pack table \"" + table + "\" online", disk, sizes.disk,
                         dbFailed);
}

} // namespace ffserver
