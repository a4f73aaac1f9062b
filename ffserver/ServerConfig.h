// The server's configuration: its name, where it listens, its aliases and its users file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ffserver {

struct AliasEntry {
    std::string name;                 // looked up ignoring letter case
    std::filesystem::path directory;  // holds the alias's table files
};

struct ServerConfig {
    std::string serverName = "Corvane";
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 24120;
    std::vector<AliasEntry> aliases;  // in the order the listings give them
    std::filesystem::path usersFile;  // empty: no users, loopback clients need no logon
    std::int32_t taskWaitMs = 10000;  // how long a task waits for other opens of its table

    // The alias of that name, ignoring letter case; nullptr when there is none.
    const AliasEntry* findAlias(const std::string& name) const;
};

// Reads a configuration file (format documented in ServerConfig.cpp and the README).
// Throws std::runtime_error naming the file and line on a malformed file.
ServerConfig loadServerConfig(const std::filesystem::path& file);
// Writes `config` to `file` in the same format, through a temporary file and a rename.
void saveServerConfig(const ServerConfig& config, const std::filesystem::path& file);

} // namespace ffserver
