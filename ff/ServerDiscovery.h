// Finding servers by UDP discovery, and choosing one of them.
#pragma once

#include "ff/ClientConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ff {

struct FoundServer {
    std::string name;    // the server's own name
    std::string address; // where its answer came from
    std::uint16_t port = 0;
};

// Sends a query to the configured discovery address and port and collects the answers for
// discoveryWaitMs; blocks that long. One entry per answering address and port, in order of
// arrival. Never throws for network trouble (no answer is then an empty list).
std::vector<FoundServer> DiscoverServers(const ClientConfig& config);

// The server to connect to among `found`, named `wanted` when not empty (ignoring case).
// None: throws EffDatabaseError 8727 "Cannot locate or connect to network server.". One:
// it. Several: asks the server-selection callback with the sorted names; a dialog closed
// without a choice, or no callback, takes the first of the sorted names.
FoundServer ChooseServer(const std::vector<FoundServer>& found, const std::string& wanted);

} // namespace ff
