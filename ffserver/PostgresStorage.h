// An alias that is a PostgreSQL database: the ordinary tables and materialized views of one
// schema, rebuilt with REINDEX or VACUUM and packed with VACUUM FULL.
//
// Table and index names are PostgreSQL's own, unqualified, as the catalog spells them; in
// SQL they are always quoted by libpq and every value travels as a parameter. A table may
// be changed when the connected role has its owner's privileges (owner, member of the
// owning role, or superuser); otherwise it is listed read-only. Index 0 is the sequential
// access index: rebuilding it is a plain VACUUM (one pass over the rows, no rewrite).
// Indexes 1.. are the table's indexes in creation (oid) order; rebuilding one is REINDEX
// INDEX, CONCURRENTLY when the alias says so, and a concurrent rebuild that fails or is
// cancelled has its leftover invalid _ccnew/_ccold index dropped. Packing is VACUUM FULL.
//
// Each task runs on a connection of its own with lock_timeout set to the server's
// task-wait-ms, and a second connection reads the command's progress view every
// `progressEvery` (reading faster slows a parallel index build). A task whose engine stops
// has its statement cancelled. Listings share one connection per alias, made on first use
// and again after it breaks. Failures are logged with PostgreSQL's SQLSTATE and message, and
// answered with PostgreSQL's primary message and detail as their reason.
#pragma once

#include "ffserver/AliasStorage.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace ffserver {

class PostgresConnection;
struct PostgresError;
enum class PostgresStep;

class PostgresStorage final : public AliasStorage {
public:
    struct Settings {
        std::string aliasName; // for the log
        std::string conninfo;  // libpq URI or keyword=value string, without password
        std::string schema = "public";
        bool concurrently = false; // REINDEX INDEX CONCURRENTLY
        std::int32_t lockTimeoutMs = 10000;
        std::chrono::milliseconds progressEvery{55}; // from one read's start to the next
    };

    // Connects to nothing yet. `log` hears every failure PostgreSQL reported.
    PostgresStorage(Settings settings, LogSink log);
    ~PostgresStorage() override;

    // kCannotConnect when the database cannot be reached now, kNoSuchAlias when it has no
    // such schema; the reason says why in PostgreSQL's words.
    Status open(std::string& lockScope) override;
    // Tables of a database have no extension: "".
    std::string tableExtension() const override { return {}; }
    Status listTables(std::vector<std::string>& names) override;
    Status probeTable(const std::string& table, bool& writable) override;
    // kTableReadOnly names the role that owns the table and the role we connect as.
    Status checkMayChange(const std::string& table) override;
    Status readDictionary(const std::string& table, Dictionary& dictionary) override;
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        TaskProgress& progress) override;
    Status pack(const std::string& table, TaskProgress& progress) override;
    // pg_total_relation_size of the table: its heap, TOAST and indexes.
    std::int64_t tableSize(const std::string& table) override;

private:
    struct Target; // what a task works on

    // Runs `work` on the listing connection under its lock, connecting first when needed.
    template <typename Work> Status withListing(const std::string& what, Work work);
    // The code for `error`, with PostgreSQL's reason; logs it with `what` we were doing.
    Status failure(const std::string& what, const PostgresError& error, PostgresStep step,
                   bool stopping) const;
    Status runTask(const std::string& table, std::int32_t indexNumber, bool pack,
                   TaskProgress& progress);

    const Settings settings_;
    const LogSink log_;
    std::mutex listingMutex_;
    std::unique_ptr<PostgresConnection> listing_;
};

} // namespace ffserver
