// The checks that refuse an online pack before pg_repack starts.
#include "ffserver/postgres/PostgresRepackChecks.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <charconv>
#include <cstdio>
#include <sys/statvfs.h>

namespace ffserver {

namespace {

std::int64_t number(const std::string& text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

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

// The heap's live share (from the statistics collector; all of it when unknown), its TOAST,
// and each valid index's oid and size ("oid:bytes,...").
constexpr const char* kSizes =
    "SELECT (pg_relation_size(c.oid) * CASE WHEN coalesce(s.n_live_tup + s.n_dead_tup, 0) = 0 "
    "THEN 1.0 ELSE s.n_live_tup::float8 / (s.n_live_tup + s.n_dead_tup) END)::bigint "
    "+ CASE WHEN c.reltoastrelid = 0 THEN 0 ELSE pg_total_relation_size(c.reltoastrelid) END, "
    "coalesce((SELECT string_agg(i.indexrelid || ':' || pg_relation_size(i.indexrelid), ',') "
    "FROM pg_index i WHERE i.indrelid = c.oid AND i.indisvalid), '') "
    "FROM pg_class c LEFT JOIN pg_stat_user_tables s ON s.relid = c.oid WHERE c.oid = $1::oid";

} // namespace

std::int64_t freeSpaceOf(const std::string& directory) {
    struct statvfs fs {};
    if (directory.empty() || ::statvfs(directory.c_str(), &fs) != 0)
        return -1;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

std::string bytesText(std::int64_t bytes) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return std::string(shown) + " (" + std::to_string(bytes) + " bytes)";
}

Status checkOnlinePack(PostgresConnection& db, const std::string& tableOid,
                       const std::string& table, const FreeSpaceProbe& freeSpace,
                       PostgresRepackSizes& sizes, bool& dbFailed) {
    dbFailed = false;
    const auto fail = [&] {
        dbFailed = true;
        return Status(kTaskFailed);
    };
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
        return Status(kTableReadOnly,
                      "role \"" + role +
                          "\" is not a superuser, and pg_repack's functions (repack_swap, "
                          "repack_drop) run only for a superuser: connect the alias as a "
                          "superuser to pack online, or pack offline");
    const auto key = db.query(kHasKey, {tableOid});
    if (!key || key->size() != 1)
        return fail();
    if (key->text(0, 0) != "t")
        return Status(kTaskFailed, "table \"" + table +
                                       "\" has no primary key and no unique index over "
                                       "not-null columns, which pg_repack needs to pack it "
                                       "online: add one (ALTER TABLE ... ADD PRIMARY KEY), or "
                                       "pack offline");
    const auto measured = db.query(kSizes, {tableOid});
    if (!measured || measured->size() != 1)
        return fail();
    sizes = PostgresRepackSizes{};
    sizes.liveHeapBytes = number(measured->text(0, 0));
    sizes.needBytes = sizes.liveHeapBytes;
    const std::string list = measured->text(0, 1);
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        const std::size_t colon = item.find(':');
        sizes.indexOids.push_back(item.substr(0, colon));
        sizes.indexBytes.push_back(number(item.substr(colon + 1)));
        sizes.needBytes += sizes.indexBytes.back();
        start = end + 1;
    }
    // Only a database on this machine has a data directory we can look at.
    const auto directory = db.query("SELECT current_setting('data_directory')");
    if (!directory || directory->size() != 1)
        return fail();
    const std::string dataDirectory = directory->text(0, 0);
    const std::int64_t available = freeSpace ? freeSpace(dataDirectory) : -1;
    if (available >= 0 && available < sizes.needBytes)
        return Status(kTaskFailed, "not enough free space to pack table \"" + table +
                                       "\" online: " + bytesText(available) + " free in " +
                                       dataDirectory +
                                       ", but the copy of its live rows and "
                                       "indexes needs " +
                                       bytesText(sizes.needBytes) + ": free some space first");
    return kOk;
}

} // namespace ffserver
