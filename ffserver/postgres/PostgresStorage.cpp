// A PostgreSQL database as an alias.
#include "ffserver/postgres/PostgresStorage.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/postgres/PostgresLockHolders.h"
#include "ffserver/postgres/PostgresProgress.h"
#include "ffserver/postgres/PostgresRepack.h"
#include "ffserver/postgres/PostgresRepackCleanup.h"
#include "ffserver/postgres/PostgresRepackJanitor.h"
#include "ffserver/postgres/PostgresSpace.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

namespace ffserver {

namespace {

// The schema's tables: ordinary tables and materialized views.
constexpr const char* kListTables =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r', 'm')";

// One table: its oid, whether the connected role may change it, the planner's row estimate.
constexpr const char* kFindTable =
    "SELECT c.oid, (pg_has_role(c.relowner, 'USAGE') OR r.rolsuper), "
    "GREATEST(c.reltuples, 0)::bigint "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, pg_roles r "
    "WHERE r.rolname = current_user AND n.nspname = $1 AND c.relname = $2 "
    "AND c.relkind IN ('r', 'm')";

constexpr const char* kFields =
    "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
    "WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped ORDER BY attnum";

// Whose a table is: its owner, the role we are, and whether we may act for the owner.
constexpr const char* kTableOwner =
    "SELECT pg_get_userbyid(c.relowner), current_user, "
    "(pg_has_role(c.relowner, 'USAGE') OR r.rolsuper) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace, pg_roles r "
    "WHERE r.rolname = current_user AND n.nspname = $1 AND c.relname = $2 "
    "AND c.relkind IN ('r', 'm')";

// Each valid index's key columns in order: a column's name, or an expression's text. The
// indexes come as psql's \d lists them, the primary key first, then by name: an order that
// a rebuild does not change (REINDEX CONCURRENTLY gives an index a new oid, not a new name).
// An invalid index (a concurrent build that failed or is still running) is no index to list.
constexpr const char* kIndexes =
    "SELECT ci.relname, CASE WHEN i.indkey[k.n - 1] = 0 "
    "THEN pg_get_indexdef(i.indexrelid, k.n, true) ELSE a.attname::text END "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "CROSS JOIN LATERAL generate_series(1, i.indnkeyatts) AS k(n) "
    "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[k.n - 1] "
    "WHERE i.indrelid = $1::oid AND i.indisvalid AND i.indisready AND i.indislive "
    "ORDER BY i.indisprimary DESC, ci.relname, k.n";

// The table's invalid indexes (oid, name): a failed concurrent rebuild leaves one behind.
constexpr const char* kInvalidIndexes =
    "SELECT i.indexrelid, ci.relname FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "WHERE i.indrelid = $1::oid AND NOT i.indisvalid";

// Where the alias is: the database's oid and the schema's (NULL when there is no such schema).
constexpr const char* kPlace =
    "SELECT d.oid, (SELECT oid FROM pg_namespace WHERE nspname = $1) FROM pg_database d "
    "WHERE d.datname = current_database()";

// The cluster's own name for itself, the same through every address that reaches it.
constexpr const char* kSystemIdentifier = "SELECT system_identifier FROM pg_control_system()";
// A partitioned table of the schema, which the alias does not list (its rows are in its
// partitions, which it lists as tables): its partitions' names.
constexpr const char* kPartitions =
    "SELECT coalesce((SELECT string_agg(quote_ident(pc.relname), ', ' ORDER BY pc.relname) "
    "FROM pg_inherits h JOIN pg_class pc ON pc.oid = h.inhrelid WHERE h.inhparent = c.oid), '') "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'p'";

// How long measuring a table's size waits for another session's lock: it is only for the
// task list, and a pack must not wait once for the measure and once more for the work.
constexpr std::int32_t kSizeLockWaitMs = 50;

struct TableRow {
    std::string oid;
    bool writable = false;
    std::int64_t rows = 0;
};

// Looks the table up; kNoSuchTable when the schema has no such table.
ResultCode findTable(PostgresConnection& db, const std::string& schema, const std::string& table,
                     TableRow& found, PostgresError& error) {
    const auto rows = db.query(kFindTable, {schema, table});
    if (!rows) {
        error = db.error();
        return kTaskFailed;
    }
    if (rows->size() == 0)
        return kNoSuchTable;
    found.oid = rows->text(0, 0);
    found.writable = rows->text(0, 1) == "t";
    found.rows = parseInteger(rows->text(0, 2));
    return kOk;
}

// Why `table`, which the schema has not as a table, is none: what it is and what to do
// instead when it is a partitioned table; "" otherwise.
std::string notTableReason(PostgresConnection& db, const std::string& schema,
                           const std::string& table) {
    const auto rows = db.query(kPartitions, {schema, table});
    if (!rows || rows->size() != 1)
        return {};
    const std::string parts = rows->text(0, 0);
    return "\"" + table +
           "\" is a partitioned table, whose rows are in its partitions: rebuild or pack each "
           "partition instead" +
           (parts.empty() ? std::string(" (it has none yet)") : " (" + parts + ")");
}

ResultCode readIndexes(PostgresConnection& db, const std::string& oid,
                       std::vector<IndexDef>& indexes, PostgresError& error) {
    const auto rows = db.query(kIndexes, {oid});
    if (!rows) {
        error = db.error();
        return kTaskFailed;
    }
    std::int32_t number = 0; // the table's own indexes are numbered from 1
    for (int r = 0; r < rows->size(); ++r) {
        const std::string name = rows->text(r, 0);
        if (number == 0 || indexes.back().name != name)
            indexes.push_back({++number, name, {}});
        indexes.back().keyFields.push_back(rows->text(r, 1));
    }
    return kOk;
}

} // namespace

struct PostgresStorage::Target {
    TableRow table;
    std::string indexName; // for a REINDEX
    int indexCount = 0;
};

PostgresStorage::PostgresStorage(Settings settings, LogSink log)
    : settings_(std::move(settings)), log_(std::move(log)),
      pool_(settings_.pool
                ? settings_.pool
                : std::make_shared<PostgresConnectionPool>(PostgresConnectionPool::Settings{})),
      poolKey_(settings_.conninfo + "\n" + lockTimeout()), leftovers_(settings_.leftoverFile) {
    janitor_ = std::make_unique<PostgresRepackJanitor>(
        [this](PostgresError& error) { return connect(error); },
        std::chrono::milliseconds(std::max<std::int32_t>(settings_.lockTimeoutMs, 1)),
        [this](const std::string& line) {
            if (log_)
                log_("alias " + settings_.aliasName + ": " + line);
        });
}

PostgresStorage::~PostgresStorage() = default;

Status PostgresStorage::failure(const std::string& what, const PostgresError& error,
                                PostgresStep step, bool stopping) const {
    const ResultCode code = mapPostgresError(error, step, stopping);
    if (log_)
        log_(
            "alias " + settings_.aliasName + ": " + what + " failed with " + std::to_string(code) +
            " (" + resultText(code) + "): PostgreSQL " +
            (error.sqlstate.empty() ? std::string("(no SQLSTATE)") : "SQLSTATE " + error.sqlstate) +
            ": " + error.message);
    return Status(code, postgresReason(error));
}

template <typename Work> Status PostgresStorage::withListing(const std::string& what, Work work) {
    PostgresError error;
    bool reused = false;
    PostgresLease db(*pool_, poolKey_, takeConnection(error, reused));
    if (!db)
        return failure(what, error, PostgresStep::Connecting, false);
    // A kept connection may have broken since its last use (the server restarted): then
    // the work is tried once more on a new one.
    for (int attempt = 0;; ++attempt) {
        error = PostgresError();
        const ResultCode rc = work(*db, error);
        if (rc != kTaskFailed || (error.sqlstate.empty() && error.message.empty()))
            return rc;
        if (error.connectionBad && attempt == 0) {
            db.replace(connect(error));
            if (!db)
                return failure(what, error, PostgresStep::Connecting, false);
            continue;
        }
        return failure(what, error, PostgresStep::Working, false);
    }
}

Status PostgresStorage::open(std::string& lockScope) {
    bool schemaFound = false;
    std::string place;
    const Status rc =
        withListing("opening the database", [&](PostgresConnection& db, PostgresError& error) {
            const auto rows = db.query(kPlace, {settings_.schema});
            if (!rows) {
                error = db.error();
                return kTaskFailed;
            }
            schemaFound = rows->size() > 0 && !rows->isNull(0, 1);
            if (schemaFound) {
                // A cluster is its system identifier; where an administrator took that from
                // us, the address libpq reached stands in for it.
                const auto system = db.query(kSystemIdentifier);
                const std::string cluster =
                    system && system->size() == 1 ? system->text(0, 0) : "at " + db.serverAddress();
                place = cluster + "/" + rows->text(0, 0) + "/" + rows->text(0, 1);
            }
            // What an earlier run of ours could not drop goes as soon as the database is there.
            const std::string schema = db.quoteIdentifier(settings_.schema);
            if (schemaFound && !schema.empty())
                for (const auto& table : leftovers_.tables())
                    dropLeftovers(db, table, schema);
            return kOk;
        });
    if (!rc.ok())
        return rc;
    // A misspelt schema would otherwise show as an alias without tables.
    if (!schemaFound)
        return Status(kNoSuchAlias, "the database has no schema \"" + settings_.schema + "\"");
    lockScope = "pg:" + place;
    return kOk;
}

Status PostgresStorage::listTables(std::vector<std::string>& names) {
    return withListing("listing the tables", [&](PostgresConnection& db, PostgresError& error) {
        const auto rows = db.query(kListTables, {settings_.schema});
        if (!rows) {
            error = db.error();
            return kTaskFailed;
        }
        names.clear();
        for (int r = 0; r < rows->size(); ++r)
            names.push_back(rows->text(r, 0));
        return kOk;
    });
}

Status PostgresStorage::probeTable(const std::string& table, bool& writable) {
    std::string why;
    const Status rc =
        withListing("looking up table " + table, [&](PostgresConnection& db, PostgresError& error) {
            TableRow row;
            const auto found = findTable(db, settings_.schema, table, row, error);
            writable = row.writable;
            if (found == kNoSuchTable)
                why = notTableReason(db, settings_.schema, table);
            return found;
        });
    return rc == kNoSuchTable && !why.empty() ? Status(kNoSuchTable, why) : rc;
}

Status PostgresStorage::checkMayChange(const std::string& table) {
    bool found = false;
    bool mayChange = false;
    std::string owner;
    std::string role;
    std::string why;
    const Status rc =
        withListing("looking up the owner of table " + table,
                    [&](PostgresConnection& db, PostgresError& error) {
                        const auto rows = db.query(kTableOwner, {settings_.schema, table});
                        if (!rows) {
                            error = db.error();
                            return kTaskFailed;
                        }
                        found = rows->size() > 0;
                        if (!found)
                            why = notTableReason(db, settings_.schema, table);
                        if (found) {
                            owner = rows->text(0, 0);
                            role = rows->text(0, 1);
                            mayChange = rows->text(0, 2) == "t";
                        }
                        return kOk;
                    });
    if (!rc.ok())
        return rc;
    if (!found)
        return why.empty() ? Status(kNoSuchTable) : Status(kNoSuchTable, why);
    if (!mayChange)
        return Status(kTableReadOnly, "owned by role \"" + owner + "\"; role \"" + role +
                                          "\" is neither that role, a member of it, nor a "
                                          "superuser, so it may not maintain the table");
    return kOk;
}

Status PostgresStorage::readDictionary(const std::string& table, Dictionary& dictionary) {
    return withListing("reading the dictionary of table " + table, [&](PostgresConnection& db,
                                                                       PostgresError& error) {
        TableRow row;
        if (const auto rc = findTable(db, settings_.schema, table, row, error); rc != kOk)
            return rc;
        const auto fields = db.query(kFields, {row.oid});
        if (!fields) {
            error = db.error();
            return kTaskFailed;
        }
        Dictionary result;
        for (int r = 0; r < fields->size(); ++r)
            result.fields.push_back({fields->text(r, 0), fields->text(r, 1)});
        result.indexes.push_back({0, {}, {}});
        if (const auto rc = readIndexes(db, row.oid, result.indexes, error); rc != kOk)
            return rc;
        const auto invalid = db.query(kInvalidIndexes, {row.oid});
        if (!invalid) {
            error = db.error();
            return kTaskFailed;
        }
        std::vector<std::string> invalidNames;
        for (int r = 0; r < invalid->size(); ++r)
            if (!leftovers_.isNoted(row.oid, invalid->text(r, 0), invalid->text(r, 1)))
                invalidNames.push_back(invalid->text(r, 1));
        reportForeignInvalid(table, invalidNames);
        dictionary = std::move(result);
        return kOk;
    });
}

std::int64_t PostgresStorage::tableSize(const std::string& table) {
    std::int64_t size = -1;
    const auto measure = [&](PostgresConnection& db, PostgresError& error) {
        TableRow row;
        if (const auto found = findTable(db, settings_.schema, table, row, error); found != kOk)
            return found;
        // Measuring takes a share lock on the table. A session holding it exclusively makes
        // the size unknown at once: the pack that follows waits for it, and only once.
        const std::string shortWait =
            std::to_string(
                std::min(kSizeLockWaitMs, std::max<std::int32_t>(settings_.lockTimeoutMs, 1))) +
            "ms";
        const auto rows = db.query("SELECT set_config('lock_timeout', $1, true), "
                                   "pg_total_relation_size($2::oid)",
                                   {shortWait, row.oid});
        if (!rows || rows->size() != 1) {
            error = db.error();
            // A lock held by another session is no failure to report: the size is unknown.
            return error.sqlstate == "55P03" ? kTableLocked : kTaskFailed;
        }
        size = parseInteger(rows->text(0, 1));
        return kOk;
    };
    return withListing("measuring table " + table, measure) == kOk ? size : -1;
}

Status PostgresStorage::rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                     const std::string& indexName, TaskProgress& progress) {
    return namingHolders(
        table,
        runTask(table, indexNumber, indexNumber > 0 ? indexName : std::string(), false, progress));
}

Status PostgresStorage::pack(const std::string& table, const PackOptions& options,
                             TaskProgress& progress, PackOutcome& outcome) {
    outcome = PackOutcome{};
    if (options.online || settings_.packOnline)
        return namingHolders(table, packOnline(table, progress, outcome));
    return namingHolders(table, runTask(table, 0, {}, true, progress));
}

Status PostgresStorage::packOnline(const std::string& table, TaskProgress& progress,
                                   PackOutcome& outcome) {
    const std::string what = "packing table " + table + " online";
    if (progress.stopRequested())
        return kServerShuttingDown;
    PostgresError error;
    bool reused = false;
    auto db = takeConnection(error, reused, [&progress] { return progress.stopRequested(); });
    if (!db)
        return failure(what, error, PostgresStep::Connecting, progress.stopRequested());
    TableRow row;
    ResultCode found = findTable(*db, settings_.schema, table, row, error);
    if (found == kTaskFailed && error.connectionBad && reused) {
        db = connect(error);
        if (!db)
            return failure(what, error, PostgresStep::Connecting, progress.stopRequested());
        found = findTable(*db, settings_.schema, table, row, error);
    }
    if (found != kOk)
        return found == kTaskFailed
                   ? failure(what, error, PostgresStep::Working, progress.stopRequested())
                   : Status(found);
    progress.setRowsTotal(row.rows);
    PostgresRepack::Settings repackSettings;
    repackSettings.conninfo = settings_.conninfo;
    repackSettings.schema = settings_.schema;
    repackSettings.lockTimeoutMs = settings_.lockTimeoutMs;
    repackSettings.progressEvery = settings_.progressEvery;
    repackSettings.disk = settings_.disk;
    repackSettings.program = settings_.repackProgram;
    repackSettings.janitor = janitor_.get();
    const auto logLine = [this](const std::string& line) {
        if (log_)
            log_("alias " + settings_.aliasName + ": " + line);
    };
    const auto failed = [this, &progress](const std::string& doing, const PostgresError& e) {
        return failure(doing, e, PostgresStep::Working, progress.stopRequested());
    };
    const auto connectAgain = [this](PostgresError& e) { return connect(e); };
    PostgresRepack repack(repackSettings, logLine, failed, connectAgain);
    const Status rc = repack.run(*db, table, row.oid, progress, outcome);
    if (rc.ok())
        progress.report(row.rows, 1.0);
    else if (log_ && rc != kServerShuttingDown)
        log_("alias " + settings_.aliasName + ": " + what + " failed with " +
             std::to_string(rc.code()) + ": " + rc.reason());
    giveBack(std::move(db));
    return rc;
}

Status PostgresStorage::measureSpace(const std::string& table, const SpaceScope& scope,
                                     TaskProgress& progress, TableSpace& space) {
    const Status rc =
        namingHolders(table, PostgresSpace(*this).measure(table, scope, progress, space));
    // What a stopped online pack left on the table, until the janitor has dropped it.
    if (const std::string left = janitor_->note(table); !left.empty()) {
        if (!space.note.empty())
            space.note += ' ';
        space.note.append("table ").append(table).append(": ").append(left);
    }
    return rc;
}

std::unique_ptr<PostgresConnection> PostgresStorage::connect(PostgresError& error) const {
    bool reused = false;
    return pool_->take(
        poolKey_, [this](PostgresError& e) { return connectNow(e); }, false,
        pool_->clock().now() + std::chrono::milliseconds(settings_.lockTimeoutMs), {}, reused,
        error);
}

std::unique_ptr<PostgresConnection> PostgresStorage::connectNow(PostgresError& error) const {
    auto db = std::make_unique<PostgresConnection>(settings_.conninfo);
    if (db->ok() && log_)
        db->setNoticeSink([log = log_, alias = settings_.aliasName](const std::string& line) {
            log("alias " + alias + ": " + line);
        });
    // Every statement of ours waits for another session's lock at most the task wait, then
    // fails with SQLSTATE 55P03: never a frozen window, never a task that hangs.
    if (!db->ok() || !db->query("SELECT set_config('lock_timeout', $1, false)", {lockTimeout()})) {
        error = db->error();
        return nullptr;
    }
    return db;
}

std::string PostgresStorage::lockTimeout() const {
    // lock_timeout 0 would mean "wait for ever"; a wait of 0 ms means "do not wait".
    return std::to_string(std::max<std::int32_t>(settings_.lockTimeoutMs, 1)) + "ms";
}

std::unique_ptr<PostgresConnection>
PostgresStorage::takeConnection(PostgresError& error, bool& reused,
                                const std::function<bool()>& stop, bool wait) {
    const auto now = pool_->clock().now();
    return pool_->take(
        poolKey_, [this](PostgresError& e) { return connectNow(e); }, true,
        wait ? now + std::chrono::milliseconds(settings_.lockTimeoutMs) : now, stop, reused, error);
}

void PostgresStorage::giveBack(std::unique_ptr<PostgresConnection> db) {
    pool_->giveBack(poolKey_, std::move(db));
}

Status PostgresStorage::namingHolders(const std::string& table, Status status) {
    if (status.code() != kTableLocked || status.reason().find("; held by ") != std::string::npos)
        return status;
    PostgresError error;
    bool reused = false;
    // Only a connection free at once: a lock error is not worth a wait for room.
    PostgresLease db(*pool_, poolKey_, takeConnection(error, reused, {}, false));
    if (!db)
        return status;
    const auto holders = describeLockHolders(*db, settings_.schema, table);
    if (holders.empty())
        return status;
    if (log_)
        log_("alias " + settings_.aliasName + ": table " + table +
             withLockHolders(" is in use", holders));
    return Status(kTableLocked, withLockHolders(status.reason(), holders));
}

void PostgresStorage::dropLeftovers(PostgresConnection& db, const std::string& tableOid,
                                    const std::string& schema) {
    const std::vector<PostgresLeftover> pending = leftovers_.take(tableOid);
    if (pending.empty())
        return;
    std::vector<PostgresLeftover> kept;
    const auto invalid = db.query(kInvalidIndexes, {tableOid});
    for (const auto& left : pending) {
        bool done = invalid.has_value();
        for (int r = 0; invalid && r < invalid->size(); ++r) {
            const std::string name = invalid->text(r, 1);
            if (!left.isOurs(invalid->text(r, 0), name))
                continue;
            if (db.query("DROP INDEX CONCURRENTLY IF EXISTS " + schema + "." +
                         db.quoteIdentifier(name))) {
                if (log_)
                    log_("alias " + settings_.aliasName + ": dropped the invalid index \"" + name +
                         "\" that an interrupted rebuild of ours left");
            } else {
                done = false;
                failure("dropping the leftover index " + name, db.error(), PostgresStep::Working,
                        false);
            }
        }
        if (!done)
            kept.push_back(left);
    }
    leftovers_.putBack(tableOid, kept);
}

void PostgresStorage::reportForeignInvalid(const std::string& table,
                                           const std::vector<std::string>& names) {
    for (const auto& name : names) {
        {
            std::lock_guard lock(reportedMutex_);
            if (!reported_.insert(table + "\n" + name).second)
                continue;
        }
        if (log_)
            log_("alias " + settings_.aliasName + ": table " + table + " has the invalid index \"" +
                 name +
                 "\" (left by a failed or interrupted concurrent build); it is not listed "
                 "and is left alone: drop it with DROP INDEX or build it again with REINDEX INDEX");
    }
}

Status PostgresStorage::runTask(const std::string& table, std::int32_t indexNumber,
                                const std::string& indexName, bool pack, TaskProgress& progress) {
    const std::string what =
        pack ? "packing table " + table
             : "rebuilding index " + std::to_string(indexNumber) +
                   (indexName.empty() ? std::string() : " (\"" + indexName + "\")") + " of table " +
                   table;
    if (progress.stopRequested())
        return kServerShuttingDown;
    PostgresError error;
    bool reused = false;
    auto db = takeConnection(error, reused, [&progress] { return progress.stopRequested(); });
    if (!db)
        return failure(what, error, PostgresStep::Connecting, progress.stopRequested());
    const auto failed = [&](const PostgresError& e) {
        return failure(what, e, PostgresStep::Working, progress.stopRequested());
    };

    Target target;
    ResultCode found = findTable(*db, settings_.schema, table, target.table, error);
    if (found == kTaskFailed && error.connectionBad && reused) {
        // A kept connection broke while it waited (the database server restarted).
        db = connect(error);
        if (!db)
            return failure(what, error, PostgresStep::Connecting, progress.stopRequested());
        found = findTable(*db, settings_.schema, table, target.table, error);
    }
    if (found != kOk)
        return found == kTaskFailed ? failed(error) : Status(found);

    const std::string schema = db->quoteIdentifier(settings_.schema);
    if (schema.empty())
        return failed(db->error());
    dropLeftovers(*db, target.table.oid, schema);
    // The janitor's retries leave the table to this task, which drops what is left itself.
    janitor_->claim(target.table.oid);
    if (hasRepackLeftovers(*db, target.table.oid)) {
        // An online pack that was interrupted left its trigger on the table: it would go on
        // logging every write, and VACUUM FULL would copy its log along.
        bool dropped = false;
        bool dbFailed = false;
        const Status cleaned = dropRepackLeftovers(*db, target.table.oid, dropped, dbFailed);
        if (dbFailed)
            return failed(db->error());
        if (!cleaned.ok())
            return cleaned;
        if (dropped && log_)
            log_("alias " + settings_.aliasName +
                 ": dropped what an interrupted online pack left on table " + table);
    }

    std::vector<IndexDef> indexes;
    if (readIndexes(*db, target.table.oid, indexes, error) != kOk)
        return failed(error);
    target.indexCount = static_cast<int>(indexes.size());
    if (!pack && indexNumber > 0) {
        // The index the client listed, by its name; the number only when no name came.
        const auto byName = std::find_if(indexes.begin(), indexes.end(), [&](const IndexDef& def) {
            return def.name == indexName;
        });
        if (!indexName.empty() && byName == indexes.end()) {
            if (log_)
                log_("alias " + settings_.aliasName + ": " + what +
                     " failed: the index no longer exists; nothing was rebuilt");
            giveBack(std::move(db));
            return kNoSuchIndex;
        }
        if (indexName.empty() && indexNumber > target.indexCount) {
            giveBack(std::move(db));
            return kNoSuchIndex;
        }
        target.indexName =
            indexName.empty() ? indexes[static_cast<std::size_t>(indexNumber - 1)].name : indexName;
    }
    if (pack) {
        // VACUUM FULL writes a whole copy before it frees the old one: room first.
        PostgresDiskNeed need;
        bool dbFailed = false;
        const Status room = checkDiskRoom(*db, target.table.oid, "pack table \"" + table + "\"",
                                          settings_.disk, need, dbFailed);
        if (dbFailed)
            return failed(db->error());
        if (!room.ok()) {
            if (log_)
                log_("alias " + settings_.aliasName + ": " + what + " refused: " + room.reason());
            giveBack(std::move(db));
            return room;
        }
        if (!need.notMade.empty() && log_)
            log_("alias " + settings_.aliasName + ": " + what +
                 ": no free disk space check: " + need.notMade);
    }
    progress.setRowsTotal(target.table.rows);

    const std::string relation =
        db->quoteIdentifier(pack || indexNumber == 0 ? table : target.indexName);
    if (relation.empty())
        return failed(db->error());
    const bool concurrently = !pack && indexNumber > 0 && settings_.concurrently;
    PostgresCommand command = PostgresCommand::Reindex;
    std::string sql;
    if (pack) {
        command = PostgresCommand::VacuumFull;
        sql = "VACUUM FULL " + schema + "." + relation;
    } else if (indexNumber == 0) {
        // The sequential pass also refreshes the planner's statistics.
        command = PostgresCommand::Vacuum;
        sql = "VACUUM (ANALYZE) " + schema + "." + relation;
    } else {
        command = concurrently ? PostgresCommand::ReindexConcurrently : PostgresCommand::Reindex;
        sql = std::string("REINDEX INDEX ") + (concurrently ? "CONCURRENTLY " : "") + schema + "." +
              relation;
    }

    // Invalid indexes that were there before are not ours to drop.
    PostgresLeftover mine;
    if (concurrently) {
        const auto rows = db->query(kInvalidIndexes, {target.table.oid});
        if (!rows)
            return failed(db->error());
        mine.index = target.indexName;
        for (int r = 0; r < rows->size(); ++r)
            mine.invalidBefore.insert(rows->text(r, 0));
        // Noted before it runs: should this server die mid-way, the next one drops the copy.
        leftovers_.add(target.table.oid, mine);
    }

    // Progress comes from a second connection when one is free at once; without it the work
    // still runs. Waiting for one while holding the first could leave every task waiting.
    bool watcherReused = false;
    PostgresError watcherError;
    auto watcher = takeConnection(watcherError, watcherReused, {}, false);
    if (!watcher && log_)
        log_("alias " + settings_.aliasName + ": " + what +
             ": no progress connection: " + watcherError.message);
    const std::string pid = std::to_string(db->backendPid());
    const char* progressSql = postgresProgressQuery(command);
    const double rows = static_cast<double>(target.table.rows);
    progress.setPhase(TaskPhase::Working);
    PostgresProgressClock clock;
    const auto started = std::chrono::steady_clock::now();
    const auto tick = [&] {
        if (watcher && watcher->ok()) {
            auto sample = watcher->query(progressSql, {pid});
            if (!sample && watcherReused && watcher->error().connectionBad) {
                // A kept connection that broke while it waited: one new one takes its place.
                watcherReused = false;
                watcher = connect(watcherError);
                if (watcher)
                    sample = watcher->query(progressSql, {pid});
            }
            if (sample && sample->size()) {
                PostgresProgressSample s;
                s.phase = sample->text(0, 0);
                s.blocksDone = parseInteger(sample->text(0, 1));
                s.blocksTotal = parseInteger(sample->text(0, 2));
                s.tuplesDone = parseInteger(sample->text(0, 3));
                s.tuplesTotal = parseInteger(sample->text(0, 4));
                s.indexesDone = parseInteger(sample->text(0, 5));
                clock.stamp(
                    s, std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                           .count());
                if (const auto f = postgresProgressFraction(command, s, target.indexCount))
                    progress.report(static_cast<std::int64_t>(*f * rows), *f);
            }
        }
        return progress.stopRequested();
    };
    const bool succeeded = db->queryWatched(sql, settings_.progressEvery, tick).has_value();
    giveBack(std::move(watcher));
    if (succeeded) {
        if (concurrently)
            leftovers_.forget(target.table.oid, target.indexName);
        giveBack(std::move(db));
        progress.report(target.table.rows, 1.0);
        return kOk;
    }
    const PostgresError runError = db->error();
    const Status code = failed(runError);
    if (concurrently) {
        // A failed or cancelled REINDEX CONCURRENTLY leaves its new (or old) copy behind as
        // an invalid index. It was noted; it is dropped now, on a fresh connection when ours
        // broke, and when that cannot be done, by the next task on the table.
        if (!db->ok())
            db = connect(error);
        if (db)
            dropLeftovers(*db, target.table.oid, schema);
        else
            failure("dropping the leftover index of " + what, error, PostgresStep::Connecting,
                    false);
    }
    if (db)
        giveBack(std::move(db));
    return code;
}

} // namespace ffserver
