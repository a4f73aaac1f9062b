// Directory aliases: their configuration lines, their directory and their storage.
#include "ffserver/sqlite/SqliteProvider.h"

#include "ffserver/sqlite/SqliteStorage.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// Makes the alias directory and the missing ones above it. Each one made takes the owner and
// group of the directory it is made in, so that root adding an alias under the service's
// /var/lib/corvane leaves it the service's, as a table directory must be to be written.
void makeAliasDirectory(const fs::path& directory) {
    fs::path existing = directory.parent_path();
    std::vector<fs::path> missing{directory};
    std::error_code error;
    while (!existing.empty() && !fs::exists(existing, error) && existing != existing.root_path()) {
        missing.push_back(existing);
        existing = existing.parent_path();
    }
    struct stat above {};
    const bool owned = ::stat(existing.c_str(), &above) == 0;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the directory " + it->string() + ": " +
                                     std::strerror(errno));
        if (owned && ::geteuid() == 0 && ::chown(it->c_str(), above.st_uid, above.st_gid) != 0)
            throw std::runtime_error("cannot give the directory " + it->string() +
                                     " the owner of " + existing.string() + ": " +
                                     std::strerror(errno));
    }
}

} // namespace

std::string SqliteProvider::readLocation(const std::string& value, const fs::path& base,
                                         std::string& location) const {
    // "alias a=b = DIR" would otherwise name alias a with the directory "b = DIR".
    if (value.find('=') != std::string::npos)
        return "more than one '=' on the line (an alias name cannot hold '=', and a directory "
               "with '=' in its name is not taken)";
    const fs::path path(value);
    location = (path.is_absolute() ? path : (base / path).lexically_normal()).string();
    return {};
}

std::string SqliteProvider::prepareAlias(const std::string& name, const std::string& value,
                                         NewAlias& added) const {
    if (value.find('=') != std::string::npos)
        return "the directory of '" + name +
               "' holds '=': not taken as a directory (a PostgreSQL database is a "
               "postgresql:// URI or a libpq keyword=value string)";
    std::error_code error;
    const fs::path directory = fs::absolute(value).lexically_normal();
    if (!fs::exists(directory, error)) {
        makeAliasDirectory(directory);
        added.notes.push_back("created directory " + directory.string());
    } else if (!fs::is_directory(directory, error)) {
        std::string why = "'";
        why += directory.string();
        why += "' is not a directory";
        return why;
    }
    added.entry.name = name;
    added.entry.kind = kind();
    added.entry.location = directory.string();
    added.shown = std::string(" = ").append(directory.string());
    return {};
}

std::unique_ptr<AliasStorage>
SqliteProvider::makeStorage(const AliasEntry& alias, const ServerConfig&, const LogSink&) const {
    return std::make_unique<SqliteStorage>(alias.location);
}

void SqliteProvider::recover(const AliasEntry& alias, const ServerConfig&, const LogSink&) const {
    SqliteStorage::removeLeftovers(fs::path(alias.location));
}

} // namespace ffserver
