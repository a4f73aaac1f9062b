// The storage of an alias, from its configuration entry.
#include "ffserver/AliasStorageFactory.h"

#include "ffserver/DirectoryStorage.h"
#include "ffserver/PostgresStorage.h"
#include "ffserver/SqliteStorage.h"

namespace ffserver {

// The caller owns the storage returned. Each call builds a new one, so two aliases never share an
// instance.
std::unique_ptr<AliasStorage> makeAliasStorage(const AliasEntry& alias, const ServerConfig& config,
                                               const LogSink& log) {
    if (alias.isPostgres()) {
        PostgresStorage::Settings settings;
        settings.aliasName = alias.name;
        settings.conninfo = alias.database;
        settings.schema = alias.schema;
        settings.concurrently = alias.concurrently;
        // Taken from the server's configuration, not the alias, so every Postgres alias waits
        // equally long for a lock.
        settings.lockTimeoutMs = config.taskWaitMs;
        return std::make_unique<PostgresStorage>(std::move(settings), log);
    }
    // This branch uses neither config nor log.
    return std::make_unique<DirectoryStorage>(alias.directory, std::make_unique<SqliteStorage>());
}

} // namespace ffserver
