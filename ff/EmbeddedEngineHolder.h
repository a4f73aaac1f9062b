// Shared ownership of the embedded engine inside the library.
#pragma once

#include "ff/EmbeddedEngine.h"

#include <memory>

namespace ff {

// The embedded engine, made on first use; its transports hold it alive. Throws as
// EmbeddedEngine().
std::shared_ptr<ffserver::Engine> SharedEmbeddedEngine();

} // namespace ff
