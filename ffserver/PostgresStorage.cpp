// A PostgreSQL database as an alias.
#include "ffserver/PostgresStorage.h"

#include "ffserver/PostgresConnection.h"
#include "ffserver/PostgresErrors.h"
#include "ffserver/PostgresProgress.h"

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

// attnum > 0 leaves out system columns such as ctid, and attisdropped the dropped columns, whose
// rows stay in pg_attribute. atttypmod keeps the declared size, as in numeric(10,2).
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

// Each index's key columns in order: a column's name, or an expression's text.
constexpr const char* kIndexes =
    "SELECT ci.relname, CASE WHEN i.indkey[k.n - 1] = 0 "
    "THEN pg_get_indexdef(i.indexrelid, k.n, true) ELSE a.attname::text END "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "CROSS JOIN LATERAL generate_series(1, i.indnkeyatts) AS k(n) "
    "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[k.n - 1] "
    "WHERE i.indrelid = $1::oid ORDER BY i.indexrelid, k.n";

// The table's invalid indexes (oid, name): a failed concurrent rebuild leaves one behind.
constexpr const char* kInvalidIndexes =
    "SELECT i.indexrelid, ci.relname FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "WHERE i.indrelid = $1::oid AND NOT i.indisvalid";

// Never throws: from_chars leaves value at 0 when the text is empty, does not start with a number
// or overflows 64 bits.
std::int64_t number(const std::string& text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The oid stays text because it is only handed back as the $1::oid parameter of later queries.
// rows is the planner's estimate, so it can differ from the real count and is 0 for a table never
// analysed.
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
    // A plain view or a partitioned table ends here too, since kFindTable admits only relkind r
    // and m.
    if (rows->size() == 0)
        return kNoSuchTable;
    found.oid = rows->text(0, 0);
    found.writable = rows->text(0, 1) == "t";
    found.rows = number(rows->text(0, 2));
    return kOk;
}

// Appends to `indexes` in indexrelid order. The client's numbers and runTask's choice of index
// both rest on that order, so changing the ORDER BY would make a rebuild pick a different index.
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
        // Rows come one per key column, so a new name starts a new index: a/x, a/y, b/z become
        // index 1 with two keys and index 2 with one. Testing number first keeps back() off an
        // empty vector and off the index 0 entry that readDictionary has already added.
        if (number == 0 || indexes.back().name != name)
            indexes.push_back({++number, name, {}});
        indexes.back().keyFields.push_back(rows->text(r, 1));
    }
    return kOk;
}

} // namespace

// What runTask looks up before it starts the command. indexCount leaves out index 0, and indexName
// stays empty for a pack and for index 0.
struct PostgresStorage::Target {
    TableRow table;
    std::string indexName; // for a REINDEX
    int indexCount = 0;
};

PostgresStorage::PostgresStorage(Settings settings, LogSink log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

PostgresStorage::~PostgresStorage() = default;

// Logs the server's full message, while the returned Status carries only the code and
// postgresReason's text. Cleanup code also calls it just for the log line and drops the result.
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

// Runs `work` on the one kept connection, with the mutex held throughout, so a slow query delays
// every other listing call of this alias. `work` reports a database error by filling `error` and
// returning kTaskFailed; other codes, such as kNoSuchTable, go back to the caller unlogged. It may
// run twice, so it must reset or overwrite its results rather than add to them.
template <typename Work> Status PostgresStorage::withListing(const std::string& what, Work work) {
    std::lock_guard lock(listingMutex_);
    // A kept connection may have broken since its last use (the server restarted): then
    // the work is tried once more on a new one.
    for (int attempt = 0;; ++attempt) {
        // The first call connects here, as the constructor opens nothing.
        if (!listing_ || !listing_->ok()) {
            listing_ = std::make_unique<PostgresConnection>(settings_.conninfo);
            if (!listing_->ok())
                return failure(what, listing_->error(), PostgresStep::Connecting, false);
        }
        PostgresError error;
        const ResultCode rc = work(*listing_, error);
        if (rc != kTaskFailed || (error.sqlstate.empty() && error.message.empty()))
            return rc;
        // Only a broken connection earns the second attempt; an SQL error would most likely just
        // repeat. Dropping listing_ makes the next round connect anew, and a second failure is
        // reported below.
        if (error.connectionBad && attempt == 0) {
            listing_.reset();
            continue;
        }
        return failure(what, error, PostgresStep::Working, false);
    }
}

Status PostgresStorage::open(std::string& lockScope) {
    bool schemaFound = false;
    const Status rc =
        withListing("opening the database", [&](PostgresConnection& db, PostgresError& error) {
            const auto rows =
                db.query("SELECT 1 FROM pg_namespace WHERE nspname = $1", {settings_.schema});
            if (!rows) {
                error = db.error();
                return kTaskFailed;
            }
            // A missing schema is an answer, not a query failure, so it travels in the flag and
            // the callback still returns kOk.
            schemaFound = rows->size() > 0;
            return kOk;
        });
    if (!rc.ok())
        return rc;
    // A misspelt schema would otherwise show as an alias without tables.
    if (!schemaFound)
        return Status(kNoSuchAlias, "the database has no schema \"" + settings_.schema + "\"");
    // Built from the conninfo and schema, not the alias name, so two aliases configured with the
    // same pair get the same scope.
    lockScope = "pg:" + settings_.conninfo + "|" + settings_.schema;
    return kOk;
}

Status PostgresStorage::listTables(std::vector<std::string>& names) {
    return withListing("listing the tables", [&](PostgresConnection& db, PostgresError& error) {
        const auto rows = db.query(kListTables, {settings_.schema});
        if (!rows) {
            error = db.error();
            return kTaskFailed;
        }
        // Cleared only once the query has succeeded, so a failed listing leaves the caller's names
        // as they were. The rows come in no set order.
        names.clear();
        for (int r = 0; r < rows->size(); ++r)
            names.push_back(rows->text(r, 0));
        return kOk;
    });
}

Status PostgresStorage::probeTable(const std::string& table, bool& writable) {
    return withListing("looking up table " + table,
                       [&](PostgresConnection& db, PostgresError& error) {
                           TableRow row;
                           const auto rc = findTable(db, settings_.schema, table, row, error);
                           // Assigned whatever findTable returns; a missing table or a failed
                           // query therefore gives false, the default of TableRow.
                           writable = row.writable;
                           return rc;
                       });
}

// Applies the same ownership test as findTable's writable flag, but also fetches both role names
// so that a refusal can say who owns the table and who asked.
Status PostgresStorage::checkMayChange(const std::string& table) {
    bool found = false;
    bool mayChange = false;
    std::string owner;
    std::string role;
    const Status rc =
        withListing("looking up the owner of table " + table,
                    [&](PostgresConnection& db, PostgresError& error) {
                        const auto rows = db.query(kTableOwner, {settings_.schema, table});
                        if (!rows) {
                            error = db.error();
                            return kTaskFailed;
                        }
                        found = rows->size() > 0;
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
        return kNoSuchTable;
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
        // Filled locally and moved out at the end, so an error halfway leaves the caller's
        // dictionary untouched and a retry starts from empty.
        Dictionary result;
        for (int r = 0; r < fields->size(); ++r)
            result.fields.push_back({fields->text(r, 0), fields->text(r, 1)});
        // Must come before readIndexes, which appends from number 1; this way each index's
        // position in the vector equals its number.
        result.indexes.push_back({0, {}, {}});
        if (const auto rc = readIndexes(db, row.oid, result.indexes, error); rc != kOk)
            return rc;
        dictionary = std::move(result);
        return kOk;
    });
}

// Gives -1 for any failure, including a missing table, so callers get no error code; the reason
// for a database error is in the log.
std::int64_t PostgresStorage::tableSize(const std::string& table) {
    std::int64_t size = -1;
    const auto measure = [&](PostgresConnection& db, PostgresError& error) {
        TableRow row;
        if (const auto found = findTable(db, settings_.schema, table, row, error); found != kOk)
            return found;
        // Measuring takes a share lock on the table: another session holding it must not
        // stall the shared listing connection, so the wait ends where a task's would.
        const std::string timeout =
            std::to_string(std::max<std::int32_t>(settings_.lockTimeoutMs, 1)) + "ms";
        // The false argument makes the setting last for the session, not one transaction. As the
        // connection is shared, the timeout has to be put back to 0 on the way out, or later
        // listing queries would inherit it.
        if (!db.query("SELECT set_config('lock_timeout', $1, false)", {timeout})) {
            error = db.error();
            return kTaskFailed;
        }
        const auto rows = db.query("SELECT pg_total_relation_size($1::oid)", {row.oid});
        if (!rows || rows->size() != 1) {
            // Copied before the reset query runs, so that the error reported is the one from
            // measuring.
            error = db.error();
            db.query("SELECT set_config('lock_timeout', '0', false)");
            return kTaskFailed;
        }
        // The figure covers the table with its indexes and TOAST data, not the main file alone.
        size = number(rows->text(0, 0));
        // If this reset fails, the caller gets -1 even though the size was read.
        if (!db.query("SELECT set_config('lock_timeout', '0', false)")) {
            error = db.error();
            return kTaskFailed;
        }
        return kOk;
    };
    return withListing("measuring table " + table, measure) == kOk ? size : -1;
}

Status PostgresStorage::rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                     TaskProgress& progress) {
    return runTask(table, indexNumber, false, progress);
}

// The 0 is a filler: with pack set, runTask does not look at the index number.
Status PostgresStorage::pack(const std::string& table, TaskProgress& progress) {
    return runTask(table, 0, true, progress);
}

// Works on a connection of its own, so a command that runs for hours does not hold listingMutex_.
// It sets the lock wait, resolves the table and index, picks the SQL, runs it while a second
// connection reports progress, and cleans up after a failed concurrent rebuild. No transaction is
// opened around the command, because PostgreSQL refuses VACUUM and REINDEX CONCURRENTLY inside
// one.
Status PostgresStorage::runTask(const std::string& table, std::int32_t indexNumber, bool pack,
                                TaskProgress& progress) {
    const std::string what =
        pack ? "packing table " + table
             : "rebuilding index " + std::to_string(indexNumber) + " of table " + table;
    if (progress.stopRequested())
        return kServerShuttingDown;
    PostgresConnection db(settings_.conninfo);
    if (!db.ok())
        return failure(what, db.error(), PostgresStep::Connecting, progress.stopRequested());
    // Reads the stop flag at the time of the failure: a cancelled statement (57014) becomes
    // kServerShuttingDown if a stop was requested, and kTaskFailed if somebody else cancelled it.
    const auto failed = [&](const PostgresError& error) {
        return failure(what, error, PostgresStep::Working, progress.stopRequested());
    };

    // lock_timeout 0 would mean "wait for ever"; a wait of 0 ms means "do not wait".
    const std::string timeout = std::to_string(std::max<std::int32_t>(settings_.lockTimeoutMs, 1));
    // Holds for the whole session, so it also limits the maintenance command's wait for its table
    // lock. Running out gives SQLSTATE 55P03, which maps to kTableLocked.
    if (!db.query("SELECT set_config('lock_timeout', $1, false)", {timeout + "ms"}))
        return failed(db.error());

    Target target;
    PostgresError error;
    // Only kTaskFailed comes with a database error to log; kNoSuchTable is passed on as it is.
    if (const auto rc = findTable(db, settings_.schema, table, target.table, error); rc != kOk)
        return rc == kTaskFailed ? failed(error) : Status(rc);
    std::vector<IndexDef> indexes;
    if (readIndexes(db, target.table.oid, indexes, error) != kOk)
        return failed(error);
    target.indexCount = static_cast<int>(indexes.size());
    if (!pack && indexNumber > 0) {
        // With three indexes, number 3 takes indexes[2] and number 4 answers kNoSuchIndex.
        if (indexNumber > target.indexCount)
            return kNoSuchIndex;
        target.indexName = indexes[static_cast<std::size_t>(indexNumber - 1)].name;
    }
    progress.setRowsTotal(target.table.rows);

    // Identifiers cannot be bound as query parameters, so the names are quoted and joined into the
    // SQL text. An empty result means the quoting failed.
    const std::string schema = db.quoteIdentifier(settings_.schema);
    const std::string relation =
        db.quoteIdentifier(pack || indexNumber == 0 ? table : target.indexName);
    if (schema.empty() || relation.empty())
        return failed(db.error());
    // Only the rebuild of a numbered index has a CONCURRENTLY form; a pack and index 0 run as
    // VACUUM, whatever the setting says.
    const bool concurrently = !pack && indexNumber > 0 && settings_.concurrently;
    PostgresCommand command = PostgresCommand::Reindex;
    std::string sql;
    // VACUUM FULL rewrites the table and rebuilds all its indexes, whereas index 0, which has no
    // index behind it, gets a plain VACUUM that works in place.
    if (pack) {
        command = PostgresCommand::VacuumFull;
        sql = "VACUUM FULL " + schema + "." + relation;
    } else if (indexNumber == 0) {
        command = PostgresCommand::Vacuum;
        sql = "VACUUM " + schema + "." + relation;
    } else {
        command = concurrently ? PostgresCommand::ReindexConcurrently : PostgresCommand::Reindex;
        sql = std::string("REINDEX INDEX ") + (concurrently ? "CONCURRENTLY " : "") + schema + "." +
              relation;
    }

    // Invalid indexes that were there before are not ours to drop.
    std::set<std::string> invalidBefore;
    if (concurrently) {
        const auto rows = db.query(kInvalidIndexes, {target.table.oid});
        if (!rows)
            return failed(db.error());
        for (int r = 0; r < rows->size(); ++r)
            invalidBefore.insert(rows->text(r, 0));
    }

    // Progress comes from a second connection; without it the work still runs.
    PostgresConnection watcher(settings_.conninfo);
    if (!watcher.ok() && log_)
        log_("alias " + settings_.aliasName + ": " + what +
             ": no progress connection: " + watcher.error().message);
    // The pid is that of the working connection, not the watcher's, since the progress query looks
    // up the backend running the command.
    const std::string pid = std::to_string(db.backendPid());
    const char* progressSql = postgresProgressQuery(command);
    const double rows = static_cast<double>(target.table.rows);
    progress.setPhase(TaskPhase::Working);
    PostgresProgressClock clock;
    const auto started = std::chrono::steady_clock::now();
    // Passed to queryWatched along with progressEvery; its return value carries the stop request.
    // A missing watcher or an empty sample skips only the report, so a task can still be stopped
    // without progress.
    const auto tick = [&] {
        if (watcher.ok()) {
            if (const auto sample = watcher.query(progressSql, {pid}); sample && sample->size()) {
                PostgresProgressSample s;
                s.phase = sample->text(0, 0);
                s.blocksDone = number(sample->text(0, 1));
                s.blocksTotal = number(sample->text(0, 2));
                s.tuplesDone = number(sample->text(0, 3));
                s.tuplesTotal = number(sample->text(0, 4));
                s.indexesDone = number(sample->text(0, 5));
                clock.stamp(
                    s, std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                           .count());
                // An unknown phase gives no fraction and leaves the last report standing. The row
                // figure is derived, not counted: 0.25 of an estimated 200,000 rows reports
                // 50,000.
                if (const auto f = postgresProgressFraction(command, s, target.indexCount))
                    progress.report(static_cast<std::int64_t>(*f * rows), *f);
            }
        }
        return progress.stopRequested();
    };
    if (db.queryWatched(sql, settings_.progressEvery, tick)) {
        // The fraction stays below 1 while the command runs, so completion has to be reported
        // here.
        progress.report(target.table.rows, 1.0);
        return kOk;
    }
    // Copied, and turned into the final status, before the cleanup below sends more queries on
    // what may be the same connection. The task thus answers with its own failure, however the
    // cleanup goes.
    const PostgresError runError = db.error();
    const Status code = failed(runError);
    if (concurrently) {
        // A failed or cancelled REINDEX CONCURRENTLY leaves its new (or old) copy behind as
        // an invalid index; drop it, on a fresh connection when ours broke.
        std::unique_ptr<PostgresConnection> fresh;
        PostgresConnection* cleaner = &db;
        if (!db.ok()) {
            fresh = std::make_unique<PostgresConnection>(settings_.conninfo);
            cleaner = fresh.get();
        }
        if (cleaner->ok()) {
            // A fresh connection starts with the server's default lock wait, so the limit has to
            // be set again before the drops.
            cleaner->query("SELECT set_config('lock_timeout', $1, false)", {timeout + "ms"});
            if (const auto left = cleaner->query(kInvalidIndexes, {target.table.oid})) {
                for (int r = 0; r < left->size(); ++r) {
                    const std::string name = left->text(r, 1);
                    // Compared by oid, because an older leftover may bear a similar name. The text
                    // is searched for anywhere in the name, since PostgreSQL adds a digit when the
                    // plain one is taken: orders_idx_ccnew, then orders_idx_ccnew1.
                    if (invalidBefore.count(left->text(r, 0)) ||
                        (name.find("_ccnew") == std::string::npos &&
                         name.find("_ccold") == std::string::npos))
                        continue;
                    // CONCURRENTLY lets other sessions go on reading and writing the table
                    // meanwhile, and IF EXISTS accepts that the index may already be gone.
                    if (!cleaner->query("DROP INDEX CONCURRENTLY IF EXISTS " + schema + "." +
                                        cleaner->quoteIdentifier(name)))
                        failure("dropping the leftover index " + name, cleaner->error(),
                                PostgresStep::Working, false);
                }
            }
        } else {
            failure("dropping the leftover index of " + what, cleaner->error(),
                    PostgresStep::Connecting, false);
        }
    }
    return code;
}

} // namespace ffserver
