// The server engine that runs inside the client's process for the embedded transport.
#pragma once

#include "ffserver/engine/engine.h"

namespace ff {

// The process's embedded engine, made on first use from the current configuration (its
// server-config, or the server configuration `ffserver` uses without --config). Owned by the
// library; lives until ResetEmbeddedEngine or program end. Throws std::runtime_error when the
// server configuration cannot be read.
ffserver::Engine* EmbeddedEngine();

// Drops the embedded engine (waiting for its tasks) so that the next use makes a new one,
// e.g. after ConfigureClient. Every client using it must be closed first; throws
// std::logic_error otherwise.
void ResetEmbeddedEngine();

} // namespace ff
