// An alias that is a PostgreSQL database: the ordinary tables and materialized views of one
// schema, rebuilt with REINDEX or VACUUM and packed with VACUUM FULL.
//
// Table and index names are PostgreSQL's own, unqualified, as the catalog spells them; in
// SQL they are always quoted by libpq and every value travels as a parameter. A table may
// be changed when the connected role has its owner's privileges (owner, member of the
// owning role, or superuser); otherwise it is listed read-only. Index 0 is the sequential
// access index: rebuilding it is VACUUM (ANALYZE) (one pass over the rows, no rewrite, and
// fresh planner statistics). Indexes 1.. are the table's valid indexes, the primary key first
// and then by name (as psql's \d lists them), an order that no rebuild changes; a task is
// given the name the client listed and rebuilds the index of that name, or fails with
// kNoSuchIndex when it is gone. Rebuilding one is REINDEX INDEX, CONCURRENTLY when the alias
// says so. Packing is VACUUM FULL, or online with pg_repack (PostgresRepack) when the task or
// the alias asks; every task on a table first drops what an interrupted online pack left.
//
// Invalid indexes (a concurrent build that failed, was cancelled or is still running) are
// never listed nor rebuilt. The ones a concurrent rebuild of ours left (its <index>_ccnew or
// _ccold copy) are dropped at once; when the database could not be reached they are noted
// (in `leftoverFile` too) and dropped by the next task on the table or the next open of the
// alias, also by a server started anew. Anyone else's are logged once and left alone.
//
// Every connection has lock_timeout set to the server's task-wait-ms, so every statement
// (listings, dictionary reads, tasks) waits for another session's lock once at most and then
// answers kTableLocked; that answer names the sessions that hold the table (pid, user,
// application, query start, state). Each task runs on a connection of its own, and a second
// connection, when one is free at once, reads the command's progress view every
// `progressEvery` (reading faster slows a parallel index build). Every connection, listings'
// included, comes from the pool of the database server (PostgresConnectionPool), shared by
// all aliases on it: an idle one of this alias when there is one, so a task does not pay for
// connecting; when the pool or the server has no room, a task waits for one of the pool's
// connections at most the task wait and then fails with kNoFreeConnection. Idle connections
// close after the pool's idle timeout. A task whose engine stops has its statement
// cancelled. Failures are logged with PostgreSQL's SQLSTATE and message, and answered with
// PostgreSQL's primary message and detail as their reason; the server's warnings are logged
// escaped, its lesser notices dropped.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/postgres/PostgresConnectionPool.h"
#include "ffserver/postgres/PostgresDiskCheck.h"
#include "ffserver/postgres/PostgresLeftovers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace ffserver {

class PostgresConnection;
class PostgresRepackJanitor;
struct PostgresError;
enum class PostgresStep;

class PostgresStorage final : public AliasStorage {
public:
    struct Settings {
        std::string aliasName; // for the log
        std::string conninfo;  // libpq URI or keyword=value string, without password
        std::string schema = "public";
        bool concurrently = false; // REINDEX INDEX CONCURRENTLY
        bool packOnline = false;   // every pack online (pg_repack), as if each task asked
        std::int32_t lockTimeoutMs = 10000;
        std::chrono::milliseconds progressEvery{55}; // from one read's start to the next
        // Where the leftovers of failed concurrent rebuilds are noted until they are dropped,
        // so that a server started anew drops them too; empty: noted in memory only.
        std::filesystem::path leftoverFile;
        // The free disk space check before a pack (alias-disk-check, alias-disk-margin); a
        // test puts a smaller free figure in its probe.
        PostgresDiskSettings disk;
        std::string repackProgram; // pg_repack's client; empty: the installed one
        // The pool of the database server, shared with the other aliases on it; nullptr: one
        // of the storage's own, with the pool's default limit and idle timeout.
        std::shared_ptr<PostgresConnectionPool> pool;
    };

    // Connects to nothing yet. `log` hears every failure PostgreSQL reported.
    PostgresStorage(Settings settings, LogSink log);
    ~PostgresStorage() override;

    // kCannotConnect when the database cannot be reached now, kNoSuchAlias when it has no
    // such schema; the reason says why in PostgreSQL's words. The lock scope is what the
    // server says it is: its system identifier, the database's oid and the schema's oid, so
    // every alias of one schema shares the engine's table locks, however its address is
    // spelt.
    Status open(std::string& lockScope) override;
    // Tables of a database have no extension: "".
    std::string tableExtension() const override { return {}; }
    Status listTables(std::vector<std::string>& names) override;
    Status probeTable(const std::string& table, bool& writable) override;
    // kTableReadOnly names the role that owns the table and the role we connect as.
    Status checkMayChange(const std::string& table) override;
    Status readDictionary(const std::string& table, Dictionary& dictionary) override;
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        const std::string& indexName, TaskProgress& progress) override;
    Status pack(const std::string& table, const PackOptions& options, TaskProgress& progress,
                PackOutcome& outcome) override;
    // pgstattuple where installed, else the catalogue's estimate (PostgresSpace.h).
    Status measureSpace(const std::string& table, const SpaceScope& scope, TaskProgress& progress,
                        TableSpace& space) override;
    // pg_total_relation_size of the table: its heap, TOAST and indexes; -1 at once when
    // another session holds the table exclusively.
    std::int64_t tableSize(const std::string& table) override;

private:
    // Measures on the task connections and reports through failure().
    friend class PostgresSpace;
    struct Target; // what a task works on

    // A new connection from the pool with lock_timeout set, waiting for room at most the
    // task wait; nullptr with `error` set when it fails.
    std::unique_ptr<PostgresConnection> connect(PostgresError& error) const;
    // The same, made directly: what the pool calls.
    std::unique_ptr<PostgresConnection> connectNow(PostgresError& error) const;
    std::string lockTimeout() const;
    // An idle kept connection of this alias (`reused`) or a new one; nullptr with `error`
    // set. Waits for room at most the task wait, or not at all unless `wait`; gives up when
    // `stop()` holds.
    std::unique_ptr<PostgresConnection> takeConnection(PostgresError& error, bool& reused,
                                                       const std::function<bool()>& stop = {},
                                                       bool wait = true);
    // Keeps `db` idle in the pool for a later task when it is up and idle; otherwise closes it.
    void giveBack(std::unique_ptr<PostgresConnection> db);
    // `status` with the sessions that hold `table` added to its reason, when it is
    // kTableLocked and does not name them yet.
    Status namingHolders(const std::string& table, Status status);
    // Drops the invalid copies our failed rebuilds left on the table; those it cannot drop
    // stay noted for the next time.
    void dropLeftovers(PostgresConnection& db, const std::string& tableOid,
                       const std::string& schema);
    // Logs each invalid index that is not ours, once per table and name.
    void reportForeignInvalid(const std::string& table, const std::vector<std::string>& names);
    // Runs `work` on the listing connection under its lock, connecting first when needed.
    template <typename Work> Status withListing(const std::string& what, Work work);
    // The code for `error`, with PostgreSQL's reason; logs it with `what` we were doing.
    Status failure(const std::string& what, const PostgresError& error, PostgresStep step,
                   bool stopping) const;
    Status packOnline(const std::string& table, TaskProgress& progress, PackOutcome& outcome);
    Status runTask(const std::string& table, std::int32_t indexNumber, const std::string& indexName,
                   bool pack, TaskProgress& progress);

    const Settings settings_;
    const LogSink log_;
    const std::shared_ptr<PostgresConnectionPool> pool_;
    const std::string poolKey_; // the address and session settings of this alias's connections
    PostgresLeftovers leftovers_;
    std::mutex reportedMutex_;
    std::set<std::string> reported_; // table and name of invalid indexes logged once
    // Drops in the background what a stopped online pack left; destroyed first.
    std::unique_ptr<PostgresRepackJanitor> janitor_;
};

} // namespace ffserver
