// A logon key: what lets a program without a terminal (the nightly rebuild unit) log on to a
// server with users. It holds the user's name and the keys derived from the password with
// that server's salt for the user, never the password; whoever reads it can log on as the
// user to that server until the password changes, so it is kept readable by its owner alone.
#pragma once

#include "wire/Logon.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace ff {

struct LogonKey {
    std::string userName;
    wire::DerivedKeys keys;
};

// The text of a logon key file:
//   corvane-logon-key 1
//   user NAME
//   client-key HEX / stored-key HEX / server-key HEX (one line each)
// Throws only std::bad_alloc.
std::string FormatLogonKey(const LogonKey& key);

// The largest logon key file read: a real one is a few hundred bytes.
inline constexpr std::size_t kMaxLogonKeyFileBytes = 64 * 1024;

// Reads a logon key file, at most kMaxLogonKeyFileBytes + 1 bytes of it. Throws
// std::runtime_error naming the file when it is missing, not a regular file, readable or
// writable by anyone but its owner, larger than kMaxLogonKeyFileBytes, or malformed (the keys
// must agree with each other). Blocks on the file system (never on a FIFO).
LogonKey ReadLogonKeyFile(const std::filesystem::path& file);

// The key a TCP connection logs on with when its server asks for a logon and no logon of the
// process fits, before the logon callback is asked; nullopt clears it. Thread-safe; takes
// effect at the next connect.
void SetLogonKey(std::optional<LogonKey> key);

// The key set above, or nullopt. Thread-safe.
std::optional<LogonKey> CurrentLogonKey();

} // namespace ff
