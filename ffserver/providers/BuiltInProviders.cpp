// The list of built-in storages. A new storage is a folder of its own and one line here.
#include "ffserver/providers/BuiltInProviders.h"

#include "ffserver/postgres/PostgresProvider.h"
#include "ffserver/sqlite/SqliteProvider.h"

namespace ffserver {

const StorageProviders& builtInStorageProviders() {
    static const StorageProviders providers{
        std::make_shared<PostgresProvider>(),
        std::make_shared<SqliteProvider>(), // takes any value: last
    };
    return providers;
}

EngineOptions builtInEngineOptions() {
    EngineOptions options;
    options.providers = builtInStorageProviders();
    return options;
}

} // namespace ffserver
