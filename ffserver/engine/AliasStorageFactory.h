// Choosing the storage of an alias from its configuration entry.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/ServerConfig.h"

#include <memory>

namespace ffserver {

// A PostgresStorage for an alias that names a database, a DirectoryStorage over SQLite
// files otherwise. Connects to nothing yet. Throws std::runtime_error naming the alias when
// its database address is malformed.
std::unique_ptr<AliasStorage> makeAliasStorage(const AliasEntry& alias, const ServerConfig& config,
                                               const LogSink& log);

// The file in config.stateDirectory where a PostgreSQL alias notes the leftovers of its failed
// concurrent rebuilds (one per database and schema); empty without a state directory.
std::filesystem::path postgresLeftoverFile(const AliasEntry& alias, const ServerConfig& config);

} // namespace ffserver
