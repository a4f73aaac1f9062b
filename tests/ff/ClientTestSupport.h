// Test support for the client library: temporary data with real tables, and configurations
// for the embedded engine and for a real ffserver process on loopback.
#pragma once

#include "ff/ClientConfig.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ff::test {

using TempDir = testing_support::TempDir;

// Aliases on real tables: "Demo" (three small demo tables), "Empty" (no tables), "DEMO" (a
// second alias whose name differs from the first only in case) and "Ro" (one table the
// server may only read). Writes the server configuration `config` for them.
struct TestData {
    TestData();
    TempDir dir;
    std::filesystem::path config;          // no users: loopback clients need no logon
    std::filesystem::path configWithUsers; // the same, naming `usersFile`
    std::filesystem::path usersFile;       // absent until written
    std::filesystem::path demoDir;
    static constexpr const char* kServerName = "CorvaneTest";
};

// The first table of the demo alias, its largest, with four indexes.
inline constexpr const char* kOrders = "Orders";

using testing_support::ServerProcess;
using testing_support::withDiscovery;

// A configuration for the embedded transport over `data`, and one for TCP to `port`.
ClientConfig embeddedConfig(const TestData& data);
ClientConfig tcpConfig(std::uint16_t port);

// Writes a server configuration naming `aliasDir` as "Demo" and, when given, a users file.
std::filesystem::path writeServerConfig(const std::filesystem::path& file,
                                        const std::string& serverName,
                                        const std::filesystem::path& aliasDir,
                                        const std::filesystem::path& usersFile = {});

// A UDP port on which nothing listens (bound and released again).
std::uint16_t unusedUdpPort();
// A TCP port on which nothing listens.
std::uint16_t unusedTcpPort();

} // namespace ff::test
