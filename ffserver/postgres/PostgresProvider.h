// The provider of PostgreSQL aliases: an alias whose value is a database address.
#pragma once

#include "ffserver/engine/StorageProvider.h"

namespace ffserver {

// Recognises a postgresql:// or postgres:// URI or a libpq keyword=value string (never with
// a password). Settings: "schema" (default public: whose tables the alias lists),
// "concurrently" (yes or no, default no: rebuild indexes with REINDEX CONCURRENTLY) and
// "pack" (online or offline, default offline: pack online with pg_repack, the table staying
// readable and writable, or with VACUUM FULL, which holds it exclusively), "disk-check" (on or
// off, default on: before a pack, check that the database's file systems have room for the
// copy, and refuse where that cannot be checked) and "disk-margin" (default "10% + 256MB":
// the room asked for beyond the copy; PostgresDiskCheck.h).
class PostgresProvider final : public StorageProvider {
public:
    std::string kind() const override { return "postgresql"; }
    std::string placeNoun() const override { return "a PostgreSQL database"; }
    std::string aliasNoun() const override { return "a PostgreSQL alias"; }
    std::string locationWord() const override { return "database"; }
    bool recognises(const std::string& value) const override;
    // Refuses an address that libpq cannot read or that holds a password.
    std::string readLocation(const std::string& value, const std::filesystem::path& base,
                             std::string& location) const override;
    std::vector<std::string> settingNames() const override {
        return {"schema", "concurrently", "pack", "disk-check", "disk-margin"};
    }
    std::string readSetting(const std::string& setting, const std::string& value,
                            AliasEntry& alias) const override;
    // Refuses what readLocation refuses, and an empty schema.
    std::string checkEntry(const AliasEntry& alias) const override;
    // Checks the address; connects to nothing.
    std::string prepareAlias(const std::string& name, const std::string& value,
                             NewAlias& added) const override;
    // A PostgresStorage with the server's task-wait-ms as its lock timeout, its leftovers
    // noted in postgresLeftoverFile, and the connection pool of its database server
    // (pg-connections, pg-idle-timeout-ms), shared with every other alias on that server.
    std::unique_ptr<AliasStorage> makeStorage(const AliasEntry& alias, const ServerConfig& config,
                                              const LogSink& log) const override;
    // Drops what interrupted online packs (pg_repack) left in the database, when it can be
    // reached now; otherwise the next task on each table does. Blocks for one connection and
    // a lock wait of at most the task wait per table. The leftovers of failed concurrent
    // rebuilds are dropped when the alias is first opened or its table next used.
    void recover(const AliasEntry& alias, const ServerConfig& config,
                 const LogSink& log) const override;
};

// The file in config.stateDirectory where a PostgreSQL alias notes the leftovers of its failed
// concurrent rebuilds (one per database and schema); empty without a state directory.
std::filesystem::path postgresLeftoverFile(const AliasEntry& alias, const ServerConfig& config);

} // namespace ffserver
