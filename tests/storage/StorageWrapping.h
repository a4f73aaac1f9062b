// How a test reaches into the storage the engine makes for an alias: providers whose storages
// pass through a wrapper that observes them or fails them on purpose.
#pragma once

#include "ffserver/engine/StorageProvider.h"

#include <functional>
#include <memory>

namespace ffserver::test {

// Takes the storage a provider made for `alias` and gives the one the engine uses.
using StorageWrapper = std::function<std::unique_ptr<AliasStorage>(
    std::unique_ptr<AliasStorage> inner, const AliasEntry& alias)>;

// `providers`, each one reading the configuration as before and handing every storage it
// makes to `wrap`. Pass the result as EngineOptions::providers.
StorageProviders wrapStorages(const StorageProviders& providers, StorageWrapper wrap);

} // namespace ffserver::test
