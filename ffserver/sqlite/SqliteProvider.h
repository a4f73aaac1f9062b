// The provider of directory aliases: a directory whose tables are SQLite files.
#pragma once

#include "ffserver/engine/StorageProvider.h"

namespace ffserver {

// Recognises any value (so it comes last in a list of providers): a directory, taken relative
// to the configuration file's directory when relative. It has no settings.
class SqliteProvider final : public StorageProvider {
public:
    std::string kind() const override { return "directory"; }
    std::string placeNoun() const override { return "a directory"; }
    std::string aliasNoun() const override { return "a directory alias"; }
    std::string locationWord() const override { return "directory"; }
    bool recognises(const std::string&) const override { return true; }
    // Refuses a value with '=' (it would be a misread line).
    std::string readLocation(const std::string& value, const std::filesystem::path& base,
                             std::string& location) const override;
    // Stores the directory as an absolute path and makes it when it is missing (each
    // directory made takes the owner and group of the one it is made in). Refuses a value
    // with '=' and one that is not a directory.
    std::string prepareAlias(const std::string& name, const std::string& value,
                             NewAlias& added) const override;
    // A SqliteStorage over the directory.
    std::unique_ptr<AliasStorage> makeStorage(const AliasEntry& alias, const ServerConfig& config,
                                              const LogSink& log) const override;
    // Removes what killed packs left beside the directory's tables.
    void recover(const AliasEntry& alias, const ServerConfig& config,
                 const LogSink& log) const override;
};

} // namespace ffserver
