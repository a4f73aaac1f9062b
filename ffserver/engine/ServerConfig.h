// The server's configuration: its name, where it listens, its aliases and its users file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ffserver {

// An alias: a name for a place where tables live, of one kind of storage. What the place is
// and which settings refine it belong to the provider of that kind (StorageProvider).
struct AliasEntry {
    AliasEntry() = default;
    // An alias of the kind whose provider first recognises `aliasLocation`, a directory or a
    // database address as the configuration file would spell it.
    AliasEntry(std::string aliasName, const std::filesystem::path& aliasLocation)
        : name(std::move(aliasName)), location(aliasLocation.string()) {}

    std::string name;     // looked up ignoring letter case
    std::string kind;     // the provider's kind; empty: the first provider recognising location
    std::string location; // the directory (absolute once read) or the database address
    // The kind's own settings ("alias-SETTING NAME = value"), by setting name; a setting
    // left at its default is absent.
    std::map<std::string, std::string> settings;

    // The value of `setting`, or `fallback` when it is not set.
    std::string setting(const std::string& key, const std::string& fallback = {}) const {
        const auto found = settings.find(key);
        return found == settings.end() ? fallback : found->second;
    }
};

class StorageProvider;
// The storages a program was built with, in the order they are asked to recognise a value.
// Shared: a provider holds no state.
using StorageProviders = std::vector<std::shared_ptr<const StorageProvider>>;

struct ServerConfig {
    std::string serverName = "Corvane";
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 24120;
    std::vector<AliasEntry> aliases;  // in the order the listings give them
    std::filesystem::path usersFile;  // empty: no users, loopback clients need no logon
    std::int32_t taskWaitMs = 10000;  // how long a task waits for other opens of its table
    std::int32_t taskKeepMs = 600000; // how long a finished task stays queryable
    // For the storages on a database server ("pg-" lines, read here and handed to the
    // providers as they are): how many connections the server process keeps to one database
    // server at most, busy or idle, and after how long an idle one is closed.
    std::int32_t pgConnections = 8;
    std::int32_t pgIdleTimeoutMs = 30000;
    // Where storages note what an interrupted task left for later clean-up (a PostgreSQL
    // alias's leftover indexes). Set by the programs, not read from the file; empty: noted
    // in memory only, for as long as the engine lives.
    std::filesystem::path stateDirectory;

    // The alias of that name, ignoring letter case; nullptr when there is none.
    const AliasEntry* findAlias(const std::string& name) const;
};

// The directory that relative paths in the configuration `file` are taken against: the one
// that holds the file itself, after every symbolic link on the way to it (the file's own
// name included) is followed, so that a link elsewhere reads the same paths as the file.
// Where the file or a directory above it does not exist yet, the part that exists is
// followed and the rest taken as written. Blocks on the file system; never throws.
std::filesystem::path configDirectory(const std::filesystem::path& file);

// Reads a configuration file (format documented in ServerConfig.cpp and in
// ffserver-cli/ffserver.conf.example); `providers` read the alias lines. Relative alias and
// users-file paths are taken relative to configDirectory(file). A UTF-8 byte-order mark
// is skipped.
// Throws std::runtime_error naming the file and line on a malformed file (a NUL byte, a line
// over 4096 bytes, two aliases whose names differ only in case for different places), and for a
// file that is not a regular file or is larger than 1 MiB; messages repeat at most 64 bytes of a
// value, escaped.
ServerConfig loadServerConfig(const std::filesystem::path& file, const StorageProviders& providers);
// The default place of the configuration, for `ffserver` and Corvane's embedded engine alike:
// $FFSERVER_CONFIG when set, otherwise $XDG_CONFIG_HOME/corvane/ffserver.conf
// (~/.config/... without XDG_CONFIG_HOME). Never throws.
std::filesystem::path defaultServerConfigPath();
// Where ffserver and Corvane's embedded engine keep notes of their own between runs:
// $XDG_STATE_HOME/corvane (~/.local/state/corvane without it); empty when neither variable
// nor HOME is set. Never throws.
std::filesystem::path defaultStateDirectory();
// The state directory `directory` as a program may use it. A symbolic link in its place is
// followed only when the link and the directory it leads to both belong to the user the
// process runs as: then the directory it leads to is returned, so that no later open passes
// through the link. Any other link (another user's, or one to another user's directory, to
// something that is no directory, or to nothing) is refused: the result is empty (notes kept
// in memory only) and `refused` says why. A directory, or a path that is not there yet, is
// returned as it is, with `refused` empty. Blocks on the file system; never throws but
// std::bad_alloc.
std::filesystem::path usableStateDirectory(const std::filesystem::path& directory,
                                           std::string& refused);
// Where Corvane's embedded engine looked before: $XDG_DATA_HOME/corvane/ffserver.conf
// (~/.local/share/...). Empty when neither variable nor HOME is set. Never throws.
std::filesystem::path earlierServerConfigPath();

// The configuration file to use when none is named, and a note for the user ("" when none).
struct DefaultServerConfig {
    std::filesystem::path file;
    bool exists = false;
    std::string note;
};
// The default place when a file is there or no file is anywhere; the earlier place when
// only it holds one (a note says to move it); the note also says when a file at the earlier
// place is left unread. Reads only the file system's entries; never throws.
DefaultServerConfig findDefaultServerConfig();
// Writes `config` to `file` in the same format, through a temporary file and a rename: a
// fresh file, with no comments. Each alias's provider in `providers` checks it first. Throws
// std::runtime_error naming the alias when one cannot be written (an invalid name, a value
// with a line break, an alias no provider takes, or what its provider refuses).
void saveServerConfig(const ServerConfig& config, const std::filesystem::path& file,
                      const StorageProviders& providers);

// Why `name` cannot be an alias's name, or empty when it can. Never throws.
std::string checkAliasName(const std::string& name);

// Adds the line (or lines) of `alias` at the end of the configuration `file`, made when
// missing; every other line, comment and blank line stays as it was. Throws
// std::runtime_error and writes nothing when the name or value is invalid, an alias of that
// name exists (letter case ignored), the file is not a regular file or does not read back.
void addAliasToConfigFile(const std::filesystem::path& file, const AliasEntry& alias,
                          const StorageProviders& providers);

// Removes the alias `name` (letter case ignored) and its alias-SETTING lines from the
// configuration `file`, keeping every other line; false when it has none. Throws
// std::runtime_error as addAliasToConfigFile does.
bool removeAliasFromConfigFile(const std::filesystem::path& file, const std::string& name,
                               const StorageProviders& providers);

} // namespace ffserver
