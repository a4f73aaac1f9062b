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
// cannot start or end with blanks, and no value may hold a line break. The file is UTF-8 (a
// byte-order mark is skipped); a NUL byte or a line over 4096 bytes is refused. Two aliases
// whose names differ only in letter case are refused unless they name the same place:
// lookups would find the first.
#include "ffserver/engine/ServerConfig.h"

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
#include <sys/stat.h>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// A configuration larger than this is not one: refused before it is read whole.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;
// The longest line taken; a longer one is refused with a message of bounded length.
constexpr std::size_t kMaxLineBytes = 4096;
// How much of a value a message repeats.
constexpr std::size_t kShownBytes = 64;

bool isValidAliasName(const std::string& name) {
    if (name.empty() || name.size() > 255)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '=' || c == ' ' || c == '\t';
    });
}

std::string shown(const std::string& text) {
    return util::displayable(text, kShownBytes);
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
        throw std::runtime_error(what + " \"" + shown(value) +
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

namespace {

bool startsWithIgnoringCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           util::equalsIgnoringAsciiCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// `text` with %XX escapes decoded and ASCII letters in lower case: how libpq reads a URI's
// parts, whatever case its writer chose.
std::string folded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && util::hexDigitValue(text[i + 1]) >= 0 &&
            util::hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(util::hexDigitValue(text[i + 1]) * 16 +
                                            util::hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return util::asciiLowered(out);
}

// Whether `address` carries a password anywhere, in any spelling libpq or a nested address
// (a URI given as dbname=) could take one: a password keyword or query parameter, or a URI
// with user:password@.
bool holdsPassword(const std::string& address) {
    const std::string text = folded(address);
    for (auto at = text.find("password"); at != std::string::npos;
         at = text.find("password", at + 1)) {
        auto after = at + 8;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t'))
            ++after;
        if (after < text.size() && text[after] == '=')
            return true;
    }
    for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
        const auto start = at + 3;
        const auto end = text.find_first_of("/?# ", start);
        const std::string authority =
            text.substr(start, end == std::string::npos ? end : end - start);
        const auto userEnd = authority.rfind('@');
        if (userEnd != std::string::npos &&
            authority.substr(0, userEnd).find(':') != std::string::npos)
            return true;
    }
    return false;
}

// libpq's message about an address it could not read, without any part of the address: a
// quoted piece stays only when it is one of libpq's keywords.
std::string withoutAddressParts(std::string why) {
    std::set<std::string> keywords;
    if (PQconninfoOption* defaults = PQconndefaults()) {
        for (const PQconninfoOption* o = defaults; o->keyword; ++o)
            keywords.insert(o->keyword);
        PQconninfoFree(defaults);
    }
    std::string out;
    for (std::size_t at = 0; at < why.size();) {
        const auto open = why.find('"', at);
        const auto close = open == std::string::npos ? open : why.find('"', open + 1);
        if (close == std::string::npos) {
            out += why.substr(at);
            break;
        }
        out += why.substr(at, open - at);
        const std::string quoted = why.substr(open + 1, close - open - 1);
        out += keywords.count(util::asciiLowered(quoted)) || quoted == "=" || quoted == "]"
                   ? "\"" + quoted + "\""
                   : std::string("(part of the address)");
        at = close + 1;
    }
    return out;
}

} // namespace

bool isDatabaseAddress(const std::string& value) {
    if (startsWithIgnoringCase(value, "postgresql://") ||
        startsWithIgnoringCase(value, "postgres://"))
        return true;
    // libpq's "keyword=value ...": the first word is letters and '_' before '=' (libpq wants
    // lower case, but a directory is never made of what merely misspells a keyword).
    const auto equals = value.find('=');
    if (equals == std::string::npos)
        return false;
    const std::string_view first = util::trimmed(std::string_view(value).substr(0, equals));
    return !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

std::string checkDatabaseAddress(const std::string& address) {
    if (!isDatabaseAddress(address))
        return "not a postgresql:// URI or a libpq keyword=value string";
    const std::string noPassword =
        "it holds a password; give it through ~/.pgpass, PGPASSFILE, a service file or "
        "peer authentication instead";
    if (holdsPassword(address))
        return noPassword;
    if (address.find('\0') != std::string::npos)
        return "it holds a NUL byte";
    if ((startsWithIgnoringCase(address, "postgresql://") ||
         startsWithIgnoringCase(address, "postgres://")) &&
        address.rfind("postgresql://", 0) != 0 && address.rfind("postgres://", 0) != 0)
        return "libpq reads only a lower-case postgresql:// or postgres:// scheme";
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
    if (!options) {
        std::string why = error ? error : "out of memory";
        PQfreemem(error);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        // libpq quotes the address, or pieces of it, back; a malformed one may still hold a
        // password.
        return "libpq cannot read it: " + withoutAddressParts(why);
    }
    std::string why;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            why = noPassword;
    PQconninfoFree(options);
    return why;
}

const AliasEntry* ServerConfig::findAlias(const std::string& name) const {
    for (const auto& alias : aliases)
        if (util::equalsIgnoringAsciiCase(alias.name, name))
            return &alias;
    return nullptr;
}

namespace {

// The whole file, refused when it is not a regular file (a FIFO would block, a device has no
// end) or larger than any configuration.
std::string readConfigText(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        fail(file, 0, std::string("cannot read the configuration file: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        fail(file, 0, "cannot read the configuration file: not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxConfigBytes)
        fail(file, 0, "cannot read the configuration file: larger than 1 MiB");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        fail(file, 0, std::string("cannot read the configuration file: ") + std::strerror(errno));
    std::string text;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxConfigBytes)
            fail(file, 0, "cannot read the configuration file: larger than 1 MiB");
    }
    if (in.bad())
        fail(file, 0, "read error");
    return text;
}

// The lines of `text`, each without its line break; a leading UTF-8 byte-order mark dropped.
std::vector<std::string> linesOf(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Whether `raw` is a setting line whose key is `word NAME` for `name` (letter case ignored).
bool isLineOfAlias(const std::string& raw, const char* word, const std::string& name) {
    const std::string line(util::trimmed(raw));
    if (line.empty() || line[0] == '#')
        return false;
    const std::string key(util::trimmed(line.substr(0, line.find('='))));
    return startsWithKeyword(key, word) &&
           util::equalsIgnoringAsciiCase(util::trimmed(key.substr(std::strlen(word))), name);
}

ServerConfig parseServerConfig(const std::string& text, const fs::path& file) {
    const fs::path base = fs::absolute(file).parent_path();
    ServerConfig config;
    std::set<std::string> seen;
    int lineNumber = 0;
    for (const std::string& raw : linesOf(text)) {
        ++lineNumber;
        if (raw.size() > kMaxLineBytes)
            fail(file, lineNumber,
                 "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes (" +
                     std::to_string(raw.size()) + ")");
        if (raw.find('\0') != std::string::npos)
            fail(file, lineNumber, "the line holds a NUL byte");
        const std::string line(util::trimmed(raw));
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            fail(file, lineNumber, "expected \"key = value\", found \"" + shown(line) + "\"");
        const std::string key(util::trimmed(line.substr(0, equals)));
        const std::string value(util::trimmed(line.substr(equals + 1)));
        if (startsWithKeyword(key, "alias")) {
            const std::string name(util::trimmed(key.substr(6)));
            if (!isValidAliasName(name))
                fail(file, lineNumber, "invalid alias name \"" + shown(name) + "\"");
            if (value.empty())
                fail(file, lineNumber, "alias " + name + " has no directory");
            AliasEntry entry;
            entry.name = name;
            if (isDatabaseAddress(value)) {
                if (const auto why = checkDatabaseAddress(value); !why.empty())
                    fail(file, lineNumber, "alias " + name + ": " + why);
                entry.database = value;
            } else if (value.find('=') != std::string::npos) {
                // "alias a=b = DIR" would otherwise name alias a with the directory "b = DIR".
                fail(file, lineNumber,
                     "alias " + name +
                         ": more than one '=' on the line (an alias name cannot hold '=', and "
                         "a directory with '=' in its name is not taken)");
            } else {
                entry.directory = resolve(base, value);
            }
            // A name that differs only in case from one above would reach the first's
            // directory or database: refused unless it names the same place anyway.
            if (const AliasEntry* other = config.findAlias(name);
                other && other->location() != entry.location())
                fail(file, lineNumber,
                     "alias " + name + " is defined twice (as \"" + other->name +
                         "\" above, for another place; letter case does not tell aliases apart)");
            config.aliases.push_back(std::move(entry));
            continue;
        }
        if (startsWithKeyword(key, "alias-schema") ||
            startsWithKeyword(key, "alias-concurrently")) {
            if (!seen.insert(util::asciiLowered(key)).second)
                fail(file, lineNumber, "\"" + shown(key) + "\" is set twice");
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
            fail(file, lineNumber, "\"" + shown(key) + "\" is set twice");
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
            fail(file, lineNumber, "unknown setting \"" + shown(key) + "\"");
        }
    }
    return config;
}

// The text of the configuration `file` as it is, or a first line for a new one; refused when
// the file cannot be written (not a regular file) or does not read as a configuration.
std::string editableConfigText(const fs::path& file) {
    const fs::path target = util::writableFileTarget(file);
    std::error_code error;
    if (!fs::exists(target, error))
        return "# ffserver configuration; the format is described in ffserver.conf.example.\n";
    std::string text = readConfigText(file);
    parseServerConfig(text, file);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

// Writes `text` over `file` once it reads back as a configuration.
ServerConfig writeConfigText(const fs::path& file, const std::string& text) {
    ServerConfig config = parseServerConfig(text, file);
    const fs::path target = fs::absolute(file);
    if (!target.parent_path().empty())
        fs::create_directories(target.parent_path());
    util::replaceFileContents(target, text);
    return config;
}

} // namespace

std::string checkAliasName(const std::string& name) {
    if (isValidAliasName(name))
        return {};
    return "invalid alias name \"" + shown(name) +
           "\": 1 to 255 bytes, no blanks, control characters or '='";
}

ServerConfig loadServerConfig(const fs::path& file) {
    return parseServerConfig(readConfigText(file), file);
}

void addAliasToConfigFile(const fs::path& file, const AliasEntry& alias) {
    if (const auto why = checkAliasName(alias.name); !why.empty())
        throw std::runtime_error(why);
    std::string text = editableConfigText(file);
    if (const AliasEntry* other = parseServerConfig(text, file).findAlias(alias.name))
        throw std::runtime_error(file.string() + ": alias '" + other->name +
                                 "' exists already (letter case does not tell aliases apart)");
    if (alias.isPostgres()) {
        if (const auto why = checkDatabaseAddress(alias.database); !why.empty())
            throw std::runtime_error("alias " + alias.name + ": " + why);
        checkWritable("database", alias.database);
        text += "alias " + alias.name + " = " + alias.database + "\n";
        if (alias.schema != "public") {
            checkWritable("schema", alias.schema);
            text += "alias-schema " + alias.name + " = " + alias.schema + "\n";
        }
        if (alias.concurrently)
            text += "alias-concurrently " + alias.name + " = yes\n";
    } else {
        checkWritable("directory", alias.directory.string());
        text += "alias " + alias.name + " = " + alias.directory.string() + "\n";
    }
    writeConfigText(file, text);
}

bool removeAliasFromConfigFile(const fs::path& file, const std::string& name) {
    const std::string text = editableConfigText(file);
    std::string kept = text.rfind("\xEF\xBB\xBF", 0) == 0 ? "\xEF\xBB\xBF" : "";
    bool removed = false;
    for (const std::string& line : linesOf(text)) {
        if (isLineOfAlias(line, "alias", name) || isLineOfAlias(line, "alias-schema", name) ||
            isLineOfAlias(line, "alias-concurrently", name)) {
            removed = true;
            continue;
        }
        kept += line + "\n";
    }
    if (removed)
        writeConfigText(file, kept);
    return removed;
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
