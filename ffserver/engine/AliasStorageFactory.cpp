// The storage of an alias, from its configuration entry.
#include "ffserver/engine/AliasStorageFactory.h"

#include "ffserver/postgres/PostgresStorage.h"
#include "ffserver/sqlite/DirectoryStorage.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "util/Util.h"

namespace ffserver {

namespace {

// A name for one database and schema that stays the same from run to run (FNV-1a).
std::string placeKey(const std::string& text) {
    // The hash ends up in a file name, so changing these constants or the order of steps would
    // make notes from earlier runs unfindable. The multiplication wraps modulo 2^64, as unsigned
    // arithmetic does.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return util::hex16(hash);
}

} // namespace

std::filesystem::path postgresLeftoverFile(const AliasEntry& alias, const ServerConfig& config) {
    if (config.stateDirectory.empty())
        return {};
    // The newline keeps the two parts distinct: database "ab" with schema "c" and database "a"
    // with schema "bc" would otherwise give the same key.
    return config.stateDirectory /
           ("postgres-leftovers-" + placeKey(alias.database + "\n" + alias.schema));
}

std::unique_ptr<AliasStorage> makeAliasStorage(const AliasEntry& alias, const ServerConfig& config,
                                               const LogSink& log) {
    if (alias.isPostgres()) {
        PostgresStorage::Settings settings;
        settings.aliasName = alias.name;
        settings.conninfo = alias.database;
        settings.schema = alias.schema;
        settings.concurrently = alias.concurrently;
        // The task wait that bounds the engine's own table locks serves as the lock timeout in the
        // database too.
        settings.lockTimeoutMs = config.taskWaitMs;
        settings.leftoverFile = postgresLeftoverFile(alias, config);
        return std::make_unique<PostgresStorage>(std::move(settings), log);
    }
    return std::make_unique<DirectoryStorage>(alias.directory, std::make_unique<SqliteStorage>());
}

} // namespace ffserver
