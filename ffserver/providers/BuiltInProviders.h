// The storages the programs (ffserver, and Corvane's embedded engine) are built with.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/StorageProvider.h"

namespace ffserver {

// Every built-in provider, in the order they are asked to recognise an alias value: the one
// that takes any value (directories) last. Made once; never throws.
const StorageProviders& builtInStorageProviders();

// Engine options with the built-in providers and everything else at its default.
EngineOptions builtInEngineOptions();

} // namespace ffserver
