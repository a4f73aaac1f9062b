// Driving and watching pg_repack for an online pack.
#include "ffserver/postgres/PostgresRepack.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresLockHolders.h"
#include "ffserver/postgres/PostgresRepackChild.h"
#include "ffserver/postgres/PostgresRepackJanitor.h"
#include "ffserver/postgres/PostgresRepackProgress.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libpq-fe.h>
#include <optional>
#include <thread>

namespace ffserver {

namespace {

using Clock = std::chrono::steady_clock;

// A lock wait whose samples are no further apart than this is one wait: pg_repack retries
// its LOCK TABLE with a short statement_timeout, so it is seen blocked with short gaps.
constexpr auto kSameWait = std::chrono::milliseconds(1500);
// How long pg_repack may take to end after it printed an error: it retries its own cleanup
// for ever when that cannot run.
constexpr auto kEndAfterError = std::chrono::seconds(3);
// The least time between two looks at pg_repack's sessions.
constexpr auto kLookEvery = std::chrono::milliseconds(100);
// How long the watching connection waits for a lock: only for the log table's row count.
const char* const kWatchLockWait = "50ms";

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The sessions holding a lock on a table, for the reason of a wait for it that ran out.
constexpr const char* kLockHolders =
    "SELECT DISTINCT l.pid FROM pg_locks l "
    "WHERE l.locktype = 'relation' AND l.relation = $1::oid AND l.granted "
    "AND l.pid <> pg_backend_pid() ORDER BY l.pid LIMIT 3";

// The new heap pg_repack copies into: a relation it created in its transaction, which no
// other session can see in pg_class yet (the lowest oid: the heap comes before its TOAST).
constexpr const char* kCopyRelation =
    "SELECT l.relation FROM pg_locks l WHERE l.pid = $1::int AND l.locktype = 'relation' "
    "AND l.mode = 'AccessExclusiveLock' "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND NOT EXISTS (SELECT 1 FROM pg_class c WHERE c.oid = l.relation) "
    "ORDER BY l.relation LIMIT 1";

// Its files' bytes: read from the files, since the relation cannot be opened while it is
// being written. A new relation's file is named by its oid, in the database's directory of
// the default tablespace (pg_repack puts the copy where the table is).
constexpr const char* kCopyBytes =
    "SELECT coalesce(sum((pg_stat_file('base/' || d.oid || '/' || $1 || "
    "CASE WHEN s.n = 0 THEN '' ELSE '.' || s.n END, true)).size), 0) "
    "FROM pg_database d, generate_series(0, $2::int) s(n) WHERE d.datname = current_database()";

constexpr const char* kIndexProgress =
    "SELECT phase, blocks_done, blocks_total, tuples_done, tuples_total "
    "FROM pg_stat_progress_create_index WHERE pid = $1::int";

// The share of one index build done, from its progress row: the scan of the table is most
// of it, loading the sorted tuples the rest.
double indexFraction(const PostgresRows& row) {
    const std::string phase = row.text(0, 0);
    const auto ratio = [](std::int64_t done, std::int64_t total) {
        return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    };
    if (phase.find("scanning table") != std::string::npos)
        return 0.6 * ratio(parseInteger(row.text(0, 1)), parseInteger(row.text(0, 2)));
    if (phase.find("sorting") != std::string::npos)
        return 0.65;
    if (phase.find("loading tuples") != std::string::npos)
        return 0.7 + 0.3 * ratio(parseInteger(row.text(0, 3)), parseInteger(row.text(0, 4)));
    return 0;
}

// Settings libpq reads from no environment variable, so that pg_repack, which builds its own
// connection string from database, host, port and user, cannot be given them. These change
// only how idle sockets are kept: pg_repack's sessions do without.
bool harmlessUnexpressed(const std::string& keyword) {
    return keyword == "fallback_application_name" || keyword == "keepalives" ||
           keyword == "keepalives_idle" || keyword == "keepalives_interval" ||
           keyword == "keepalives_count" || keyword == "tcp_user_timeout";
}

// `value` for the connection string pg_repack builds with "key=%s ": unquoted, so that each
// space, quote and backslash is escaped with a backslash, as libpq reads it.
std::string escapedValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '\'' || std::isspace(static_cast<unsigned char>(c)))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// pg_repack's connection options and libpq environment for address `conninfo`, whose live
// connection went to `where`: database, host, port and user where our session went, the rest
// of the address as the variables libpq reads it from (PGSERVICE, PGPASSFILE, PGSSLMODE,
// PGPASSWORD, ...), so that pg_repack connects as we do and no password is on a command line.
bool repackAddress(const std::string& conninfo, const PostgresConnection::Endpoint& where,
                   std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>>& environment,
                   std::string& options, std::string& why) {
    if (where.database.empty()) {
        why = "the connection to the database was lost";
        return false;
    }
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (!parsed) {
        why = error ? error : "the address cannot be read";
        PQfreemem(error);
        return false;
    }
    bool hostaddr = false;
    for (PQconninfoOption* option = parsed; option->keyword; ++option) {
        const std::string keyword = option->keyword;
        if (!option->val || !option->envvar)
            continue;
        if (keyword == "options")
            options = option->val;
        else if (keyword == "hostaddr")
            hostaddr = true;
        else if (keyword != "application_name" && keyword != "dbname" && keyword != "host" &&
                 keyword != "port" && keyword != "user")
            environment.emplace_back(option->envvar, option->val);
    }
    PQconninfoFree(parsed);
    args.push_back("--dbname=" + escapedValue(where.database));
    args.push_back("--username=" + escapedValue(where.user));
    if (!where.host.empty())
        args.push_back("--host=" + escapedValue(where.host));
    if (!where.port.empty())
        args.push_back("--port=" + escapedValue(where.port));
    // The one address reached, not the list the alias may give.
    if (hostaddr && !where.hostaddr.empty())
        environment.emplace_back("PGHOSTADDR", where.hostaddr);
    return true;
}

// The transactions of this database open now that pg_repack would wait for before its swap:
// every client session in a transaction but pg_repack's own, our own and vacuums.
constexpr const char* kOpenTransactions =
    "SELECT a.pid, a.xact_start::text FROM pg_stat_activity a "
    "WHERE a.datname = current_database() AND a.pid <> pg_backend_pid() "
    "AND a.xact_start IS NOT NULL AND a.backend_type = 'client backend' "
    "AND coalesce(a.application_name, '') <> 'pg_repack' "
    "AND a.query !~* '^\\s*vacuum\\s+' ORDER BY a.xact_start";

} // namespace

std::string repackAddressProblem(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (!parsed) {
        std::string why = error ? error : "the address cannot be read";
        PQfreemem(error);
        return why;
    }
    std::string why;
    for (PQconninfoOption* option = parsed; option->keyword && why.empty(); ++option) {
        if (!option->val || option->envvar || harmlessUnexpressed(option->keyword))
            continue;
        why = "pg_repack, which packs online, cannot be given the address's setting " +
              std::string(option->keyword) +
              " (it takes only database, host, port, user and libpq's environment variables): "
              "remove it from the address or pack this alias offline";
    }
    PQconninfoFree(parsed);
    return why;
}

std::string findRepackProgram() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path preferred = "/usr/lib/postgresql/15/bin/pg_repack";
    if (fs::exists(preferred, ec))
        return preferred.string();
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(entry.path() / "bin" / "pg_repack", ec))
            found.push_back(entry.path() / "bin" / "pg_repack");
    if (!found.empty()) {
        // /usr/lib/postgresql/<major>/bin/pg_repack: the newest major.
        const auto major = [](const fs::path& program) {
            return std::atoi(program.parent_path().parent_path().filename().c_str());
        };
        std::sort(found.begin(), found.end(),
                  [&](const fs::path& a, const fs::path& b) { return major(a) < major(b); });
        return found.back().string();
    }
    if (fs::exists("/usr/bin/pg_repack", ec))
        return "/usr/bin/pg_repack";
    return {};
}

struct PostgresRepack::Run {
    std::string table;
    std::string oid;
    std::string secondPid; // pg_repack's second session, from its echo
    bool secondPidNext = false;
    std::string since;               // when the child started, by the database's clock
    std::vector<RepackSession> ours; // its sessions, the only ones ever ended
    bool advisoryAsked = false;      // it asked for its advisory lock on the table
    std::string fileNode;            // the table's file before
    PostgresRepackChild child;
    std::unique_ptr<PostgresRepackProgress> percent;
    PostgresRepackSizes sizes;
    // What the echo told.
    enum class Step { Setup, Copy, Indexes, Apply, Swap } step = Step::Setup;
    bool exclusivePending = false;
    std::optional<Clock::time_point> holdSince;
    Clock::duration longestHold{};
    bool swapped = false;  // repack_swap ran and its transaction committed
    bool timedOut = false; // pg_repack gave up waiting for a lock
    std::string lastError; // its last ERROR or WARNING line
    std::optional<Clock::time_point> errorAt;
    // Waits seen.
    std::optional<Clock::time_point> blockedSince;
    Clock::time_point lastBlocked{};
    std::string blocker;
    std::optional<Clock::time_point> olderSince; // waiting for older transactions
    Clock::time_point lastOlder{};
    std::string copyRelation;
};

PostgresRepack::PostgresRepack(Settings settings, LogSink log, Failure failure, Connect connect)
    : settings_(std::move(settings)), log_(std::move(log)), failure_(std::move(failure)),
      connect_(std::move(connect)) {}

std::string PostgresRepack::dropLeftovers(PostgresConnection& db, const std::string& table,
                                          const std::string& tableOid) {
    bool dropped = false;
    bool dbFailed = false;
    const Status rc = dropRepackLeftovers(db, tableOid, dropped, dbFailed);
    if (dropped && log_)
        log_("dropped what the stopped online pack left on table " + table);
    if (rc.ok())
        return {};
    std::string why = dbFailed ? db.error().message : rc.reason();
    if (dbFailed && db.ok())
        if (const auto holders = db.query(kLockHolders, {tableOid}))
            for (int i = 0; i < holders->size(); ++i)
                why += (i == 0 ? "; held by " : ", ") + describeBackend(db, holders->text(i, 0));
    const std::int64_t bytes = db.ok() ? repackLeftoverBytes(db, tableOid) : 0;
    if (settings_.janitor) {
        settings_.janitor->add(tableOid, table, bytes, why);
        return "; what it left is dropped in the background once the table is free";
    }
    if (log_)
        log_("what the online pack of table " + table +
             " left stays for the next task on the table: " + why);
    return "; what it left stays for the next task on the table";
}

Status PostgresRepack::awaitOtherRun(PostgresConnection& db, const std::string& table,
                                     const std::string& tableOid, TaskProgress& progress) {
    const auto taskWait =
        std::chrono::milliseconds(std::max<std::int32_t>(settings_.lockTimeoutMs, 1));
    const auto deadline = Clock::now() + taskWait;
    bool told = false;
    for (;;) {
        const auto holder = repackLockHolder(db, tableOid);
        if (!holder)
            return failure_("packing table " + table + " online: looking for other pg_repack runs",
                            db.error());
        if (holder->empty())
            return kOk;
        const std::string who = describeBackend(db, *holder);
        if (!told && log_)
            log_("another client's pg_repack run packs table " + table + ": " + who +
                 "; waiting up to " + std::to_string(taskWait.count()) +
                 " ms for it to end (it is left alone)");
        told = true;
        if (Clock::now() >= deadline) {
            if (log_)
                log_("gave up packing table " + table +
                     " online: another client's pg_repack run (" + who +
                     ") still packs it; it was left alone");
            return Status(kTableLocked, "another client's pg_repack run is packing the table (" +
                                            who + "); waited " + std::to_string(taskWait.count()) +
                                            " ms, it was left alone");
        }
        if (progress.stopRequested())
            return kServerShuttingDown;
        std::this_thread::sleep_for(kLookEvery);
    }
}

Status PostgresRepack::awaitOlderTransactions(PostgresConnection& db, const std::string& table,
                                              TaskProgress& progress) {
    const auto taskWait =
        std::chrono::milliseconds(std::max<std::int32_t>(settings_.lockTimeoutMs, 1));
    const auto started = Clock::now();
    // Each transaction by its session and its start: a session that began another since has
    // ended the one pg_repack would wait for.
    std::vector<std::pair<std::string, std::string>> waiting;
    bool first = true;
    bool told = false;
    for (;;) {
        const auto open = db.query(kOpenTransactions);
        if (!open)
            return failure_("packing table " + table + " online: looking for open transactions",
                            db.error());
        std::vector<std::pair<std::string, std::string>> still;
        for (int r = 0; r < open->size(); ++r) {
            const std::pair<std::string, std::string> one{open->text(r, 0), open->text(r, 1)};
            if (first || std::find(waiting.begin(), waiting.end(), one) != waiting.end())
                still.push_back(one);
        }
        first = false;
        waiting = std::move(still);
        if (waiting.empty())
            return kOk;
        const auto waited = Clock::now() - started;
        if (waited >= taskWait || (!told && waited >= std::chrono::seconds(1))) {
            std::string who = describeBackend(db, waiting.front().first) +
                              ", in a transaction since " + waiting.front().second;
            if (waiting.size() > 1)
                who += ", and " + std::to_string(waiting.size() - 1) + " more";
            if (waited >= taskWait)
                return Status(kTableLocked,
                              "waited " + std::to_string(taskWait.count()) +
                                  " ms for a transaction open before the pack to end: " + who +
                                  "; pg_repack cannot swap the table in before it ends");
            if (log_)
                log_("the online pack of table " + table + " waits up to " +
                     std::to_string(taskWait.count()) +
                     " ms for a transaction open before it to end: " + who);
            told = true;
        }
        if (progress.stopRequested())
            return kServerShuttingDown;
        std::this_thread::sleep_for(kLookEvery);
    }
}

void PostgresRepack::recordSession(Run& run, PostgresConnection& db, const std::string& pid) {
    const auto session =
        pid.empty() ? repackLockSession(db, run.oid, run.since) : repackSession(db, pid, run.since);
    if (!session)
        return;
    for (const auto& known : run.ours)
        if (known.pid == session->pid)
            return;
    run.ours.push_back(*session);
}

Status PostgresRepack::run(PostgresConnection& db, const std::string& table,
                           const std::string& tableOid, TaskProgress& progress,
                           PackOutcome& outcome) {
    outcome.online = true;
    const std::string what = "packing table " + table + " online";
    // A statement of ours that waited the task wait for the table says who holds it.
    const auto failed = [&](const std::string& doing) {
        Status why = failure_(doing, db.error());
        if (why.code() != kTableLocked)
            return why;
        const auto holders = db.query(kLockHolders, {tableOid});
        for (int i = 0; holders && i < holders->size(); ++i)
            why = Status(kTableLocked,
                         why.reason() + "; held by " + describeBackend(db, holders->text(i, 0)));
        return why;
    };
    // Our janitor leaves the table to this task from now on.
    if (settings_.janitor)
        settings_.janitor->claim(tableOid);
    if (const auto why = repackAddressProblem(settings_.conninfo); !why.empty())
        return Status(kCannotPackOnline, why);
    Status rc = awaitOtherRun(db, table, tableOid, progress);
    if (!rc.ok())
        return rc;
    bool dropped = false;
    bool dbFailed = false;
    rc = dropRepackLeftovers(db, tableOid, dropped, dbFailed);
    if (dbFailed || !rc.ok()) {
        const Status why =
            dbFailed ? failed(what + ": dropping what an interrupted pack left") : rc;
        // Still there: back to the janitor, which goes on trying.
        if (settings_.janitor && db.ok() && hasRepackLeftovers(db, tableOid))
            settings_.janitor->add(tableOid, table, repackLeftoverBytes(db, tableOid),
                                   why.reason());
        return why;
    }
    if (dropped && log_)
        log_("dropped what an interrupted online pack left on table " + table);

    Run run;
    run.table = table;
    run.oid = tableOid;
    rc = checkOnlinePack(db, tableOid, table, settings_.disk, run.sizes, dbFailed);
    if (dbFailed)
        return failed(what + ": checking the table");
    if (!rc.ok())
        return rc;
    if (!run.sizes.disk.notMade.empty() && log_)
        log_("no free disk space check before packing table " + table +
             " online: " + run.sizes.disk.notMade);
    const std::string program = settings_.program.empty() ? findRepackProgram() : settings_.program;
    if (program.empty())
        return Status(kTaskFailed, "the pg_repack client program is not installed (looked in "
                                   "/usr/lib/postgresql/*/bin and /usr/bin): install the "
                                   "package postgresql-15-repack");
    const std::string qualified =
        db.quoteIdentifier(settings_.schema) + "." + db.quoteIdentifier(table);
    if (qualified.size() < 3)
        return failure_(what, db.error());

    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string options;
    std::string why;
    if (!repackAddress(settings_.conninfo, db.endpoint(), args, environment, options, why))
        return Status(kTaskFailed, "the alias's address: " + why);
    // pg_repack leaves other pg_repack runs out of the transactions it waits for by this name:
    // two tables packed at once must not wait for each other's copy.
    environment.emplace_back("PGAPPNAME", "pg_repack");
    // A session whose client is gone ends within a second even in a long statement.
    environment.emplace_back("PGOPTIONS", "-c client_connection_check_interval=1000" +
                                              (options.empty() ? std::string() : " " + options));
    const std::int32_t waitSeconds =
        std::max<std::int32_t>(1, (settings_.lockTimeoutMs + 999) / 1000);
    for (const std::string& arg :
         std::vector<std::string>{"--no-password", "--no-kill-backend", "--no-analyze",
                                  "--wait-timeout=" + std::to_string(waitSeconds), "--echo",
                                  "--elevel=INFO", "--table=" + qualified})
        args.push_back(arg);

    // pg_repack waits for the transactions open at its copy's start only before its swap,
    // after the whole copy: one open now is waited for (and named) before anything starts.
    rc = awaitOlderTransactions(db, table, progress);
    if (!rc.ok())
        return rc;
    // Its sessions begin after this; the table's file is compared with this one at the end.
    const auto start = db.query("SELECT now()::text, pg_relation_filenode($1::oid)", {tableOid});
    if (!start || start->size() != 1)
        return failed(what);
    run.since = start->text(0, 0);
    run.fileNode = start->text(0, 1);
    run.percent =
        std::make_unique<PostgresRepackProgress>(run.sizes.heapBytes, run.sizes.indexBytes);
    progress.setPhase(TaskPhase::Working);
    if (!run.child.start(program, args, environment, why))
        return Status(kTaskFailed, "cannot start pg_repack: " + why);
    db.query("SELECT set_config('lock_timeout', $1, false)", {kWatchLockWait});
    rc = watch(run, db, progress);
    if (db.ok())
        db.query("SELECT set_config('lock_timeout', $1, false)",
                 {std::to_string(std::max<std::int32_t>(settings_.lockTimeoutMs, 1)) + "ms"});
    if (rc.ok()) {
        // pg_repack said it packed the table: our own session sees whether it did.
        const auto after =
            db.query("SELECT pg_relation_filenode($1::oid), current_database()", {tableOid});
        if (!after || after->size() != 1)
            rc = failed(what + ": checking that the table was rewritten");
        else if (after->text(0, 0) == run.fileNode)
            rc = Status(kTaskFailed, "pg_repack ended as if it had packed the table, but table " +
                                         table + " of database \"" + after->text(0, 1) +
                                         "\" was not rewritten (its file " + run.fileNode +
                                         " is unchanged): it did not reach this table");
    }
    outcome.lockHeldMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(run.longestHold).count() +
        (run.longestHold > Clock::duration::zero() ? 1 : 0);
    if (log_)
        log_("pg_repack of table " + table + (rc.ok() ? " ended" : " failed") +
             "; longest exclusive hold " + std::to_string(outcome.lockHeldMs) + " ms");
    return rc;
}

Status PostgresRepack::watch(Run& run, PostgresConnection& db, TaskProgress& progress) {
    const auto taskWait =
        std::chrono::milliseconds(std::max<std::int32_t>(settings_.lockTimeoutMs, 1));
    int exitCode = -1;
    const auto every = std::max<Clock::duration>(settings_.progressEvery, kLookEvery);
    auto nextLook = Clock::now();
    for (;;) {
        for (const std::string& line :
             run.child.readLines(std::chrono::duration_cast<std::chrono::milliseconds>(every))) {
            const auto at = Clock::now();
            if (startsWith(line, "ERROR:") || startsWith(line, "WARNING:")) {
                run.lastError = line;
                run.advisoryAsked = false;
                if (line.find("timed out") != std::string::npos)
                    run.timedOut = true;
                if (startsWith(line, "ERROR:") && !run.errorAt)
                    run.errorAt = at;
                continue;
            }
            if (line.find("Waiting for") != std::string::npos &&
                line.find("transactions to finish") != std::string::npos) {
                if (!run.olderSince)
                    run.olderSince = at;
                run.lastOlder = at;
                const auto first = line.find("First PID: ");
                if (first != std::string::npos)
                    run.blocker = line.substr(first + 11);
                continue;
            }
            if (run.secondPidNext && startsWith(line, "LOG: \t(param:0) = ")) {
                // The transactions it waits for leave out its own second session, by pid.
                run.secondPid = line.substr(std::strlen("LOG: \t(param:0) = "));
                run.secondPidNext = false;
                recordSession(run, db, run.secondPid);
                continue;
            }
            if (!startsWith(line, "LOG: (query) "))
                continue;
            const std::string q = line.substr(13);
            // A statement after its advisory lock was granted: the lock's holder is its first
            // session, recorded as ours.
            if (run.advisoryAsked) {
                run.advisoryAsked = false;
                recordSession(run, db, {});
            }
            if (startsWith(q, "SELECT pg_try_advisory_lock"))
                run.advisoryAsked = true;
            run.secondPidNext = q.find("array_agg(l.virtualtransaction)") != std::string::npos;
            if (run.exclusivePending) {
                run.exclusivePending = false;
                if (startsWith(q, "RESET statement_timeout"))
                    run.holdSince = at;
            }
            if (startsWith(q, "LOCK TABLE") && q.find("ACCESS EXCLUSIVE") != std::string::npos)
                run.exclusivePending = true;
            if ((startsWith(q, "COMMIT") || startsWith(q, "ROLLBACK")) &&
                !startsWith(q, "ROLLBACK TO")) {
                if (run.holdSince) {
                    run.longestHold = std::max(run.longestHold, at - *run.holdSince);
                    run.holdSince.reset();
                }
                if (run.step == Run::Step::Swap && startsWith(q, "COMMIT"))
                    run.swapped = true;
            }
            if (startsWith(q, "SAVEPOINT") || startsWith(q, "LOCK TABLE"))
                run.olderSince.reset();
            if (startsWith(q, "INSERT INTO repack.table_")) {
                run.step = Run::Step::Copy;
            } else if (startsWith(q, "CREATE UNIQUE INDEX index_") ||
                       startsWith(q, "CREATE INDEX index_")) {
                run.step = Run::Step::Indexes;
                const auto at_ = q.find("index_") + 6;
                const std::string oid = q.substr(at_, q.find(' ', at_) - at_);
                const auto found =
                    std::find(run.sizes.indexOids.begin(), run.sizes.indexOids.end(), oid);
                run.percent->startIndex(
                    found == run.sizes.indexOids.end()
                        ? -1
                        : static_cast<int>(found - run.sizes.indexOids.begin()));
            } else if (startsWith(q, "SELECT repack.repack_apply") && run.step != Run::Step::Swap) {
                run.step = Run::Step::Apply;
            } else if (startsWith(q, "SELECT repack.repack_swap")) {
                run.step = Run::Step::Swap;
                run.percent->swapping();
                progress.setPhase(TaskPhase::Replacing);
            }
        }
        const auto now = Clock::now();
        if (run.child.ended(exitCode))
            break;
        if (progress.stopRequested())
            return stop(run, db, kServerShuttingDown);
        if (run.errorAt && Clock::now() - *run.errorAt > kEndAfterError)
            return stop(run, db, Status(kTaskFailed, "pg_repack: " + run.lastError));
        if (run.olderSince && now - run.lastOlder > kSameWait * 2)
            run.olderSince.reset();
        // Its echo comes in bursts; the database is asked once per period at most, since
        // reading the lock tables often slows the writers.
        if (now < nextLook)
            continue;
        nextLook = now + every;

        // What its sessions do, seen from ours.
        const auto sessions = repackSessions(db, run.oid, run.ours);
        if (!sessions) {
            if (db.error().connectionBad)
                return stop(run, db,
                            failure_("packing table " + run.table + " online", db.error()));
            continue;
        }
        std::string worker;
        std::string blockers;
        std::vector<std::string> ourPids;
        for (int r = 0; r < sessions->size(); ++r)
            ourPids.push_back(sessions->text(r, 0));
        for (int r = 0; r < sessions->size(); ++r) {
            const std::string query = sessions->text(r, 2);
            // pg_repack's second session waits for its first on purpose: no wait of ours.
            const std::string listed = sessions->text(r, 1);
            for (std::size_t start = 0; start < listed.size() && blockers.empty();) {
                const std::size_t end = std::min(listed.find(',', start), listed.size());
                const std::string pid = listed.substr(start, end - start);
                if (std::find(ourPids.begin(), ourPids.end(), pid) == ourPids.end())
                    blockers = pid;
                start = end + 1;
            }
            if (startsWith(query, "INSERT INTO repack.table_") ||
                startsWith(query, "CREATE UNIQUE INDEX index_") ||
                startsWith(query, "CREATE INDEX index_"))
                worker = sessions->text(r, 0);
        }
        const auto seen = Clock::now();
        if (!blockers.empty()) {
            if (!run.blockedSince || seen - run.lastBlocked > kSameWait)
                run.blockedSince = seen;
            run.lastBlocked = seen;
            run.blocker = blockers;
        } else if (run.blockedSince && seen - run.lastBlocked > kSameWait) {
            run.blockedSince.reset();
        }
        const bool lockWaitOver = run.blockedSince && seen - *run.blockedSince > taskWait;
        const bool olderWaitOver = run.olderSince && seen - *run.olderSince > taskWait;
        if (lockWaitOver || olderWaitOver) {
            const auto since = lockWaitOver ? *run.blockedSince : *run.olderSince;
            const std::string reason =
                "waited " + std::to_string(static_cast<long long>(seconds(seen - since) * 1000)) +
                " ms " +
                (lockWaitOver ? "for a lock on the table held by "
                              : "for an older transaction of ") +
                describeBackend(db, run.blocker);
            return stop(run, db, Status(kTableLocked, reason));
        }

        // The percentage of the step under way.
        if (run.step == Run::Step::Copy && !worker.empty()) {
            if (run.copyRelation.empty())
                if (const auto rel = db.query(kCopyRelation, {worker}); rel && rel->size() == 1)
                    run.copyRelation = rel->text(0, 0);
            if (!run.copyRelation.empty()) {
                const std::string segments = std::to_string(run.sizes.heapBytes / (1LL << 30) + 2);
                if (const auto bytes = db.query(kCopyBytes, {run.copyRelation, segments});
                    bytes && bytes->size() == 1)
                    run.percent->copying(parseInteger(bytes->text(0, 0)));
            }
        } else if (run.step == Run::Step::Indexes && !worker.empty()) {
            if (const auto row = db.query(kIndexProgress, {worker}); row && row->size() == 1)
                run.percent->indexing(indexFraction(*row));
        } else if (run.step == Run::Step::Apply) {
            // The log's remaining rows: its ids are consecutive, read from its key's ends.
            if (const auto rows = db.query("SELECT coalesce(max(id) - min(id) + 1, 0) FROM "
                                           "repack.log_" +
                                           run.oid);
                rows && rows->size() == 1)
                run.percent->applying(parseInteger(rows->text(0, 0)));
        }
        progress.report(0, run.percent->fraction());
    }

    // pg_repack has ended: the rest of what it wrote tells how.
    for (const std::string& line : run.child.readLines(std::chrono::milliseconds(0)))
        if (startsWith(line, "ERROR:") || startsWith(line, "WARNING:")) {
            run.lastError = line;
            run.timedOut = run.timedOut || line.find("timed out") != std::string::npos;
        }
    if (exitCode == 0 && run.swapped)
        return kOk;
    Status why(kTaskFailed, run.lastError.empty()
                                ? "pg_repack ended (exit code " + std::to_string(exitCode) +
                                      ") without packing the table"
                                : "pg_repack: " + run.lastError);
    if (run.timedOut) {
        std::string reason = "pg_repack gave up waiting for a lock on the table";
        if (!run.blocker.empty())
            reason += " held by " + describeBackend(db, run.blocker);
        why = Status(kTableLocked, reason);
    } else if (run.lastError.find("Another pg_repack command may be running") !=
               std::string::npos) {
        // Another client's run took the table after we looked: reported, never ended.
        const auto holder = repackLockHolder(db, run.oid);
        const std::string who =
            holder && !holder->empty() ? " (" + describeBackend(db, *holder) + ")" : std::string();
        if (log_)
            log_("another client's pg_repack run" + who + " packs table " + run.table +
                 "; it was left alone");
        why = Status(kTableLocked, "another client's pg_repack run is packing the table" + who +
                                       "; it was left alone");
    } else if (!db.ok() || (!db.query("SELECT 1") && db.error().connectionBad)) {
        why = failure_("packing table " + run.table + " online", db.error());
    }
    return stop(run, db, why);
}

Status PostgresRepack::stop(Run& run, PostgresConnection& db, Status why) {
    run.child.kill();
    // Its sessions are ours: they are ended so that the table is free for the cleanup. No
    // other session is: another client's, even its own pg_repack run, is left alone.
    PostgresConnection* cleaner = &db;
    std::unique_ptr<PostgresConnection> fresh;
    if (!db.ok() || (!db.query("SELECT 1") && db.error().connectionBad)) {
        PostgresError error;
        fresh = connect_(error);
        if (!fresh) {
            if (settings_.janitor) {
                settings_.janitor->add(run.oid, run.table, 0,
                                       "the database cannot be reached: " + error.message);
                return Status(why.code(), why.reason() + "; what the pack left is dropped in "
                                                         "the background once the database "
                                                         "answers again");
            }
            if (log_)
                log_("what the online pack of table " + run.table +
                     " left is dropped by the next task on the table or the next server start: " +
                     error.message);
            return why;
        }
        cleaner = fresh.get();
    } else {
        db.query("SELECT set_config('lock_timeout', $1, false)",
                 {std::to_string(std::max<std::int32_t>(settings_.lockTimeoutMs, 1)) + "ms"});
    }
    if (!run.ours.empty()) {
        std::string pids;
        for (const auto& session : run.ours)
            pids.append(pids.empty() ? "" : ", ").append(session.pid);
        if (log_)
            log_("ending the sessions of our own pg_repack of table " + run.table +
                 " (backend pid " + pids + ")");
        endOurRepackSessions(*cleaner, run.ours);
    }
    const std::string tail = dropLeftovers(*cleaner, run.table, run.oid);
    return tail.empty() ? why : Status(why.code(), why.reason() + tail);
}

} // namespace ffserver
