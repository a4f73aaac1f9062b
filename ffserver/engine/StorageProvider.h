// What a kind of storage offers the server: reading its aliases' lines of the configuration,
// making the storage of an alias and tidying up after interrupted tasks. The engine, the
// configuration and the program know storages only through this interface.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/ServerConfig.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ffserver {

// What `ffserver alias add NAME VALUE` writes and says, as a provider prepared it.
struct NewAlias {
    AliasEntry entry;               // the alias to write to the configuration file
    std::vector<std::string> notes; // lines said before it is written ("created directory /x")
    std::string shown;              // how "alias NAME... added to FILE" shows it (" = /x")
};

// One kind of storage. Implementations hold no state of their own: every call may come from
// any thread. None throws unless it says so.
class StorageProvider {
public:
    virtual ~StorageProvider() = default;

    // The kind as AliasEntry::kind names it, e.g. "directory"; unique among the providers.
    virtual std::string kind() const = 0;
    // How messages about an alias call a place of this kind ("a directory") and such an
    // alias ("a directory alias").
    virtual std::string placeNoun() const = 0;
    virtual std::string aliasNoun() const = 0;
    // The word that messages use for an alias's location, e.g. "directory", "database".
    virtual std::string locationWord() const = 0;

    // Whether an alias line's value names a place of this kind. The providers are asked in
    // their list's order and the first that recognises a value reads it.
    virtual bool recognises(const std::string& value) const = 0;
    // Reads an alias line's value into `location` (a relative path is taken relative to
    // `base`, the configuration file's directory). Returns why it cannot be this kind's
    // place, without the alias's name, or "" when read.
    virtual std::string readLocation(const std::string& value, const std::filesystem::path& base,
                                     std::string& location) const = 0;

    // The settings an alias of this kind may have ("alias-SETTING NAME = value" lines), in
    // the order they are written after the alias line.
    virtual std::vector<std::string> settingNames() const { return {}; }
    // Reads one such line's value into `alias.settings` (normalised; a default value is not
    // kept). Returns the message when the value is invalid (e.g. "alias-schema is empty"),
    // "" when read.
    virtual std::string readSetting(const std::string& setting, const std::string& value,
                                    AliasEntry& alias) const;
    // Why `alias` cannot be written to a configuration file, without its name, or "" when it
    // can. Checked before every write.
    virtual std::string checkEntry(const AliasEntry& alias) const;

    // Checks `value` for `ffserver alias add NAME VALUE` and prepares its place (e.g. makes
    // a missing directory). Returns the message for the administrator when the value is not
    // taken, "" when `added` is ready to be written. Throws std::runtime_error when preparing
    // the place fails.
    virtual std::string prepareAlias(const std::string& name, const std::string& value,
                                     NewAlias& added) const = 0;

    // Makes the storage of `alias`, one of `config`'s aliases; connects to nothing yet. Its
    // failures are logged to `log`. Throws std::runtime_error naming the alias when its
    // entry cannot be used (e.g. a malformed address). The caller owns the storage.
    virtual std::unique_ptr<AliasStorage>
    makeStorage(const AliasEntry& alias, const ServerConfig& config, const LogSink& log) const = 0;

    // Removes what tasks that were interrupted (a killed server) left in `alias`'s place, at
    // server start before anyone opens it. Blocks on that work; never throws; logs to `log`.
    virtual void recover(const AliasEntry& alias, const ServerConfig& config,
                         const LogSink& log) const = 0;
};

// The provider whose kind is `kind`; nullptr when there is none.
const StorageProvider* providerOfKind(const StorageProviders& providers, const std::string& kind);
// The first provider that recognises `value`; nullptr when none does.
const StorageProvider* providerRecognising(const StorageProviders& providers,
                                           const std::string& value);
// The provider of `alias`: of its kind, or when it has none (an entry made in code), the
// first that recognises its location. nullptr when there is none.
const StorageProvider* providerOf(const StorageProviders& providers, const AliasEntry& alias);

// Asks each alias's provider to recover what interrupted tasks left (see
// StorageProvider::recover). For server start; blocks; never throws.
void recoverAliases(const ServerConfig& config, const StorageProviders& providers,
                    const LogSink& log);

} // namespace ffserver
