// One more layer around every connection a client opens, chosen by the program: a place to
// trace, count or alter the requests between the components and the server without touching
// either side. Private to ff/ and to whoever implements a Transport.
#pragma once

#include "ff/ClientConfig.h"
#include "ff/Transport.h"

#include <functional>
#include <memory>

namespace ff {

// Takes the transport a client has just opened (`kind` says which) and gives back the one the
// client uses: `inner` itself, or an object that owns it and forwards to it. May throw
// EffDatabaseError, which fails the open.
using TransportWrapper =
    std::function<std::unique_ptr<Transport>(TransportKind kind, std::unique_ptr<Transport> inner)>;

// Sets the wrapper for the connections opened from now on (an empty one: none, the default);
// connections already open keep theirs. Thread-safe; returns the wrapper set before.
TransportWrapper SetTransportWrapper(TransportWrapper wrapper);

// The transport a client uses for `opened`: what the wrapper set now makes of it, or `opened`
// itself when none is set. Throws what the wrapper throws.
std::unique_ptr<Transport> WrapTransport(TransportKind kind, std::unique_ptr<Transport> opened);

} // namespace ff
