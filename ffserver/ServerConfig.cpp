// Reading and writing the server's configuration file.
//
// The file format (see also ffserver.conf.example):
//
//   # A comment: blank lines and lines whose first non-blank character is '#' are skipped.
//   server-name    = Corvane          the name the server is known by (discovery)
//   listen-address = 127.0.0.1        the address `ffserver serve` listens on
//   port           = 24120            its TCP port, 0..65535 (0: any free port)
//   users-file     = users.db         the users who may log on; absent: no users
//   task-wait-ms   = 10000            how long a task waits for other opens of its table
//   task-keep-ms   = 600000           how long a finished task's status stays queryable
//   alias Demo     = /srv/corvane/demo  one line per alias: its name and its directory
//   alias Sales    = postgresql://corvane@localhost/sales   or a PostgreSQL database
//   alias-schema Sales = public        the schema whose tables a PostgreSQL alias lists
//   alias-concurrently Sales = yes     rebuild its indexes with REINDEX CONCURRENTLY
//
// Every line is "key = value"; spaces around the key and the value are dropped. Keys are
// lower case. Each setting may appear once; alias lines may appear any number of times and
// keep their order, which is the order the alias listing gives. An alias name is one word of
// printable characters without '='; lookups ignore its letter case. A relative directory or
// users file is taken relative to the directory that holds the configuration file. An alias
// value that is a postgresql:// or postgres:// URI or a libpq "keyword=value" string names a
// PostgreSQL database; it may not hold a password. alias-schema and alias-concurrently lines
// follow the alias line they refine, once each. Values
// cannot start or end with blanks, and no value may hold a line break. The file is UTF-8.
#include "ffserver/ServerConfig.h"

#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libpq-fe.h>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

bool isValidAliasName(const std::string& name) {
    if (name.empty() || name.size() > 255)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '=' || c == ' ' || c == '\t';
    });
}

[[noreturn]] void fail(const fs::path& file, int line, const std::string& what) {
    std::ostringstream text;
    text << file.string();
    if (line > 0)
        text << ":" << line;
    text << ": " << what;
    throw std::runtime_error(text.str());
}

long long parseNumber(const fs::path& file, int line, const std::string& key,
                      const std::string& value, long long low, long long high) {
    long long number = 0;
    const auto* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, number);
    if (ec != std::errc() || ptr != end || number < low || number > high)
        fail(file, line,
             key + " must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not \"" + value + "\"");
    return number;
}

fs::path resolve(const fs::path& base, const std::string& value) {
    fs::path path(value);
    return path.is_absolute() ? path : (base / path).lexically_normal();
}

void checkWritable(const std::string& what, const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos || value != util::trimmed(value))
        throw std::runtime_error(what + " \"" + value +
                                 "\" cannot be stored: it has a line break or outer blanks");
}

// The alias a per-alias setting line refines: "alias-schema NAME" -> NAME's entry.
AliasEntry& refinedAlias(ServerConfig& config, const fs::path& file, int line,
                         const std::string& key, std::size_t prefix) {
    const std::string name(util::trimmed(key.substr(prefix)));
    AliasEntry* entry = const_cast<AliasEntry*>(config.findAlias(name));
    if (!entry)
        fail(file, line,
             key.substr(0, prefix - 1) + " names no alias defined above: \"" + name + "\"");
    if (!entry->isPostgres())
        fail(file, line,
             "alias " + name + " is a directory; " + key.substr(0, prefix - 1) +
                 " applies only to a PostgreSQL alias");
    return *entry;
}

bool parseYesNo(const fs::path& file, int line, const std::string& key, const std::string& value) {
    if (value == "yes" || value == "true" || value == "1")
        return true;
    if (value == "no" || value == "false" || value == "0")
        return false;
    fail(file, line, key + " must be yes or no, not \"" + value + "\"");
}

bool startsWithKeyword(const std::string& key, const std::string& word) {
    return key.rfind(word, 0) == 0 && key.size() > word.size() &&
           (key[word.size()] == ' ' || key[word.size()] == '\t');
}

} // namespace

bool isDatabaseAddress(const std::string& value) {
    if (value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0)
        return true;
    // libpq's "keyword=value ...": the first word is lower-case letters and '_' before '='.
    const auto equals = value.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    return std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(equals),
                       [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::string checkDatabaseAddress(const std::string& address) {
    if (!isDatabaseAddress(address))
        return "not a postgresql:// URI or a libpq keyword=value string";
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
    if (!options) {
        std::string why = error ? error : "out of memory";
        PQfreemem(error);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        // libpq quotes the address back, and a malformed one may still hold a password.
        for (auto at = why.find(address); at != std::string::npos; at = why.find(address))
            why.replace(at, address.size(), "(the address)");
        return "libpq cannot read it: " + why;
    }
    std::string why;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            why = "it holds a password; give it through ~/.pgpass, PGPASSFILE, a service file or "
                  "peer authentication instead";
    PQconninfoFree(options);
    return why;
}

const AliasEntry* ServerConfig::findAlias(const std::string& name) const {
    for (const auto& alias : aliases)
        if (util::equalsIgnoringAsciiCase(alias.name, name))
            return &alias;
    return nullptr;
}

ServerConfig loadServerConfig(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        fail(file, 0, std::string("cannot read the configuration file: ") + std::strerror(errno));
    const fs::path base = fs::absolute(file).parent_path();
    ServerConfig config;
    std::set<std::string> seen;
    std::string raw;
    int lineNumber = 0;
    while (std::getline(in, raw)) {
        ++lineNumber;
        const std::string line(util::trimmed(raw));
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            fail(file, lineNumber, "expected \"key = value\", found \"" + line + "\"");
        const std::string key(util::trimmed(line.substr(0, equals)));
        const std::string value(util::trimmed(line.substr(equals + 1)));
        if (startsWithKeyword(key, "alias")) {
            const std::string name(util::trimmed(key.substr(6)));
            if (!isValidAliasName(name))
                fail(file, lineNumber, "invalid alias name \"" + name + "\"");
            if (value.empty())
                fail(file, lineNumber, "alias " + name + " has no directory");
            AliasEntry entry;
            entry.name = name;
            if (isDatabaseAddress(value)) {
                if (const auto why = checkDatabaseAddress(value); !why.empty())
                    fail(file, lineNumber, "alias " + name + ": " + why);
                entry.database = value;
            } else {
                entry.directory = resolve(base, value);
            }
            config.aliases.push_back(std::move(entry));
            continue;
        }
        if (startsWithKeyword(key, "alias-schema") ||
            startsWithKeyword(key, "alias-concurrently")) {
            if (!seen.insert(key).second)
                fail(file, lineNumber, "\"" + key + "\" is set twice");
            const bool schema = startsWithKeyword(key, "alias-schema");
            AliasEntry& entry = refinedAlias(config, file, lineNumber, key, schema ? 13 : 19);
            if (schema) {
                if (value.empty())
                    fail(file, lineNumber, "alias-schema is empty");
                entry.schema = value;
            } else {
                entry.concurrently = parseYesNo(file, lineNumber, "alias-concurrently", value);
            }
            continue;
        }
        if (!seen.insert(key).second)
            fail(file, lineNumber, "\"" + key + "\" is set twice");
        if (key == "server-name") {
            if (value.empty())
                fail(file, lineNumber, "server-name is empty");
            config.serverName = value;
        } else if (key == "listen-address") {
            if (value.empty())
                fail(file, lineNumber, "listen-address is empty");
            config.listenAddress = value;
        } else if (key == "port") {
            config.port =
                static_cast<std::uint16_t>(parseNumber(file, lineNumber, key, value, 0, 65535));
        } else if (key == "users-file") {
            config.usersFile = value.empty() ? fs::path() : resolve(base, value);
        } else if (key == "task-wait-ms") {
            config.taskWaitMs =
                static_cast<std::int32_t>(parseNumber(file, lineNumber, key, value, 0, 3600000));
        } else if (key == "task-keep-ms") {
            config.taskKeepMs =
                static_cast<std::int32_t>(parseNumber(file, lineNumber, key, value, 0, 86400000));
        } else {
            fail(file, lineNumber, "unknown setting \"" + key + "\"");
        }
    }
    if (in.bad())
        fail(file, lineNumber, "read error");
    return config;
}

fs::path defaultServerConfigPath() {
    if (const char* explicitPath = std::getenv("FFSERVER_CONFIG"); explicitPath && *explicitPath)
        return explicitPath;
    fs::path configHome;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        configHome = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        configHome = fs::path(home) / ".config";
    else
        configHome = ".";
    return configHome / "corvane" / "ffserver.conf";
}

fs::path defaultStateDirectory() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "corvane";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "state" / "corvane";
    return {};
}

fs::path earlierServerConfigPath() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "corvane" / "ffserver.conf";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "corvane" / "ffserver.conf";
    return {};
}

DefaultServerConfig findDefaultServerConfig() {
    DefaultServerConfig found;
    found.file = defaultServerConfigPath();
    std::error_code ec;
    found.exists = fs::exists(found.file, ec);
    const char* explicitPath = std::getenv("FFSERVER_CONFIG");
    if (explicitPath && *explicitPath)
        return found;
    const fs::path earlier = earlierServerConfigPath();
    if (earlier.empty() || earlier == found.file || !fs::exists(earlier, ec))
        return found;
    if (found.exists) {
        found.note = "note: " + earlier.string() + " (an earlier default) is not read; " +
                     found.file.string() + " is";
        return found;
    }
    found.note = "note: using " + earlier.string() + ", an earlier default; move it to " +
                 found.file.string() + ", where ffserver and Corvane both look first";
    found.file = earlier;
    found.exists = true;
    return found;
}

void saveServerConfig(const ServerConfig& config, const fs::path& file) {
    checkWritable("server-name", config.serverName);
    checkWritable("listen-address", config.listenAddress);
    checkWritable("users-file", config.usersFile.string());
    std::ostringstream out;
    out << "# ffserver configuration; the format is described in ffserver.conf.example.\n"
        << "server-name = " << config.serverName << "\n"
        << "listen-address = " << config.listenAddress << "\n"
        << "port = " << config.port << "\n";
    if (!config.usersFile.empty())
        out << "users-file = " << config.usersFile.string() << "\n";
    out << "task-wait-ms = " << config.taskWaitMs << "\n"
        << "task-keep-ms = " << config.taskKeepMs << "\n";
    for (const auto& alias : config.aliases) {
        if (!isValidAliasName(alias.name))
            throw std::runtime_error("invalid alias name \"" + alias.name + "\"");
        if (alias.isPostgres()) {
            if (const auto why = checkDatabaseAddress(alias.database); !why.empty())
                throw std::runtime_error("alias " + alias.name + ": " + why);
            checkWritable("database", alias.database);
            checkWritable("schema", alias.schema);
            if (alias.schema.empty())
                throw std::runtime_error("alias " + alias.name + ": the schema is empty");
            out << "alias " << alias.name << " = " << alias.database << "\n";
            if (alias.schema != "public")
                out << "alias-schema " << alias.name << " = " << alias.schema << "\n";
            if (alias.concurrently)
                out << "alias-concurrently " << alias.name << " = yes\n";
            continue;
        }
        checkWritable("directory", alias.directory.string());
        out << "alias " << alias.name << " = " << alias.directory.string() << "\n";
    }
    const std::string text = out.str();

    const fs::path target = fs::absolute(file);
    if (!target.parent_path().empty())
        fs::create_directories(target.parent_path());
    util::replaceFileContents(target, text);
}

} // namespace ffserver
