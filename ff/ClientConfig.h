// The client's configuration: which server it reaches and how, and its time limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ff {

enum class TransportKind { Embedded, Tcp };

// Never holds a password. File format: one "key = value" a line, each key at most once; keys
// ignore case; '#' at the start of a line or after a blank starts a comment that runs to the
// end of the line:
//   transport          = embedded | tcp                  (embedded)
//   server             = NAME | HOST:PORT                (empty: discover, choose)
//   discovery-address  = IPv4 address the UDP query goes to (127.255.255.255, the
//                        loopback broadcast, which reaches every server on this host; a
//                        LAN broadcast address such as 192.168.1.255 searches the LAN)
//   discovery-port     = UDP port of the servers' discovery responders (24120)
//   discovery-wait-ms  = how long answers are collected (400)
//   user               = user name offered to the logon dialog
//   connect-timeout-ms = limit for connecting and logging on (5000)
//   request-timeout-ms = limit for one answer beyond the request's own wait (30000)
//   status-wait-ms     = how long the server may hold a status answer back (50); it answers
//                        a task's changes at most every 5 ms per client watching (25 at most)
//   server-config      = embedded only: the ffserver configuration whose aliases the
//                        embedded engine serves (default: the one `ffserver` uses without
//                        --config, $FFSERVER_CONFIG, else ~/.config/corvane/ffserver.conf,
//                        else the earlier ~/.local/share/corvane/ffserver.conf with a note
//                        on stderr; with none, the engine has no aliases)
struct ClientConfig {
    TransportKind transport = TransportKind::Embedded;
    std::string server;
    std::string discoveryAddress = "127.255.255.255";
    std::uint16_t discoveryPort = 24120;
    std::int32_t discoveryWaitMs = 400;
    std::string userName;
    std::int32_t connectTimeoutMs = 5000;
    std::int32_t requestTimeoutMs = 30000;
    std::int32_t statusWaitMs = 50;
    std::filesystem::path serverConfig;
};

// Reads a client configuration file. Throws std::runtime_error whose message names the file,
// the line and what is wrong ("FILE:LINE: what"; "FILE: ..." when it cannot be read) on an
// unreadable or malformed file: unknown or repeated key, bad number, address, port, user
// name or transport, a password.
ClientConfig LoadClientConfig(const std::filesystem::path& file);

// The configuration file in use: $CORVANE_FF_CONFIG when set, else
// $XDG_CONFIG_HOME/corvane/ff.conf (~/.config/corvane/ff.conf) when it exists; nullopt
// means the embedded default.
std::optional<std::filesystem::path> FindClientConfigFile();

// The configuration the next connect uses. Until ConfigureClient is called, it is read once
// from FindClientConfigFile() (or the defaults). Throws as LoadClientConfig.
ClientConfig CurrentClientConfig();
// Replace the configuration; clients connect with it from their next open. Forgets the
// server chosen and the logons kept so far (they belong to the old configuration).
// Thread-safe.
void ConfigureClient(const ClientConfig& config);
// Same, read from a file (as LoadClientConfig).
void ConfigureClientFromFile(const std::filesystem::path& file);
// Forgets the configuration in use: the next connect reads FindClientConfigFile() (or the
// defaults) again, e.g. after $CORVANE_FF_CONFIG changed; forgets the server chosen and the
// logons kept. Thread-safe; never throws.
void ResetClientConfig();

} // namespace ff
