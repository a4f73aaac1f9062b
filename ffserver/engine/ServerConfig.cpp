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
//   pg-connections = 8                connections to one PostgreSQL server at most, 1..1000
//   pg-idle-timeout-ms = 30000        an idle PostgreSQL connection is closed after this
//   alias Demo     = /srv/corvane/demo  one line per alias: its name and its directory
//   alias Sales    = postgresql://corvane@localhost/sales   or a PostgreSQL database
//   alias-schema Sales = public        the schema whose tables a PostgreSQL alias lists
//   alias-concurrently Sales = yes     rebuild its indexes with REINDEX CONCURRENTLY
//
// Every line is "key = value"; spaces around the key and the value are dropped. Keys are
// lower case. Each setting may appear once; alias lines may appear any number of times and
// keep their order, which is the order the alias listing gives. An alias name is one word of
// printable characters without '='; lookups ignore its letter case. A relative directory or
// users file is taken relative to the directory that really holds the configuration file
// (reached through a symbolic link, the directory of the link's target). Which
// storage an alias value names, and which alias-SETTING lines may refine it, is up to the
// storage providers: a postgresql:// or postgres:// URI or a libpq "keyword=value" string
// names a PostgreSQL database (never with a password), anything else a directory.
// alias-SETTING lines follow the alias line they refine, once each. Values
// cannot start or end with blanks, and no value may hold a line break. The file is UTF-8 (a
// byte-order mark is skipped); a NUL byte or a line over 4096 bytes is refused. Two aliases
// whose names differ only in letter case are refused unless they name the same place:
// lookups would find the first.
#include "ffserver/engine/ServerConfig.h"

#include "ffserver/engine/StorageProvider.h"
#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

bool startsWithKeyword(const std::string& key, const std::string& word) {
    return key.rfind(word, 0) == 0 && key.size() > word.size() &&
           (key[word.size()] == ' ' || key[word.size()] == '\t');
}

// The alias a per-alias setting line refines: "alias-schema NAME" -> NAME's entry, which must
// be of a kind that has that setting.
AliasEntry& refinedAlias(ServerConfig& config, const StorageProviders& providers,
                         const fs::path& file, int line, const std::string& key,
                         const std::string& setting) {
    const std::size_t prefix = 6 + setting.size() + 1;
    const std::string name(util::trimmed(key.substr(prefix)));
    AliasEntry* entry = const_cast<AliasEntry*>(config.findAlias(name));
    if (!entry)
        fail(file, line,
             key.substr(0, prefix - 1) + " names no alias defined above: \"" + name + "\"");
    const StorageProvider* provider = providerOfKind(providers, entry->kind);
    const auto names = provider->settingNames();
    if (std::find(names.begin(), names.end(), setting) == names.end()) {
        std::string owner = "another kind of alias";
        for (const auto& other : providers) {
            const auto its = other->settingNames();
            if (std::find(its.begin(), its.end(), setting) != its.end()) {
                owner = other->aliasNoun();
                break;
            }
        }
        fail(file, line,
             "alias " + name + " is " + provider->placeNoun() + "; " + key.substr(0, prefix - 1) +
                 " applies only to " + owner);
    }
    return *entry;
}

// The setting an "alias-SETTING NAME" key refines, among those of every provider; "" when the
// key is no such line.
std::string settingOfKey(const StorageProviders& providers, const std::string& key) {
    for (const auto& provider : providers)
        for (const std::string& setting : provider->settingNames())
            if (startsWithKeyword(key, "alias-" + setting))
                return setting;
    return {};
}

} // namespace

fs::path configDirectory(const fs::path& file) {
    std::error_code error;
    fs::path absolute = fs::absolute(file, error);
    if (error)
        absolute = file;
    // weakly_canonical follows every link that exists, the file's own name included.
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error)
        real = absolute.lexically_normal();
    return real.parent_path();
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
bool isLineOfAlias(const std::string& raw, const std::string& word, const std::string& name) {
    const std::string line(util::trimmed(raw));
    if (line.empty() || line[0] == '#')
        return false;
    const std::string key(util::trimmed(line.substr(0, line.find('='))));
    return startsWithKeyword(key, word) &&
           util::equalsIgnoringAsciiCase(util::trimmed(key.substr(word.size())), name);
}

ServerConfig parseServerConfig(const std::string& text, const fs::path& file,
                               const StorageProviders& providers) {
    const fs::path base = configDirectory(file);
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
            const StorageProvider* provider = providerRecognising(providers, value);
            if (!provider)
                fail(file, lineNumber,
                     "alias " + name + ": no storage of this server reads \"" + shown(value) +
                         "\"");
            if (const auto why = provider->readLocation(value, base, entry.location); !why.empty())
                fail(file, lineNumber, "alias " + name + ": " + why);
            entry.kind = provider->kind();
            // A name that differs only in case from one above would reach the first's
            // directory or database: refused unless it names the same place anyway.
            if (const AliasEntry* other = config.findAlias(name);
                other && other->location != entry.location)
                fail(file, lineNumber,
                     "alias " + name + " is defined twice (as \"" + other->name +
                         "\" above, for another place; letter case does not tell aliases apart)");
            config.aliases.push_back(std::move(entry));
            continue;
        }
        if (const std::string setting = settingOfKey(providers, key); !setting.empty()) {
            if (!seen.insert(util::asciiLowered(key)).second)
                fail(file, lineNumber, "\"" + shown(key) + "\" is set twice");
            AliasEntry& entry = refinedAlias(config, providers, file, lineNumber, key, setting);
            if (const auto why =
                    providerOfKind(providers, entry.kind)->readSetting(setting, value, entry);
                !why.empty())
                fail(file, lineNumber, why);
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
        } else if (key == "pg-connections") {
            config.pgConnections =
                static_cast<std::int32_t>(parseNumber(file, lineNumber, key, value, 1, 1000));
        } else if (key == "pg-idle-timeout-ms") {
            config.pgIdleTimeoutMs =
                static_cast<std::int32_t>(parseNumber(file, lineNumber, key, value, 0, 86400000));
        } else {
            fail(file, lineNumber, "unknown setting \"" + shown(key) + "\"");
        }
    }
    return config;
}

// The text of the configuration `file` as it is, or a first line for a new one; refused when
// the file cannot be written (not a regular file) or does not read as a configuration.
std::string editableConfigText(const fs::path& file, const StorageProviders& providers) {
    const fs::path target = util::writableFileTarget(file);
    std::error_code error;
    if (!fs::exists(target, error))
        return "# ffserver configuration; the format is described in ffserver.conf.example.\n";
    std::string text = readConfigText(file);
    parseServerConfig(text, file, providers);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

// Writes `text` over `file` once it reads back as a configuration.
ServerConfig writeConfigText(const fs::path& file, const std::string& text,
                             const StorageProviders& providers) {
    ServerConfig config = parseServerConfig(text, file, providers);
    const fs::path target = fs::absolute(file);
    if (!target.parent_path().empty())
        fs::create_directories(target.parent_path());
    util::replaceFileContents(target, text);
    return config;
}

// The lines of `alias` in a configuration file: its alias line, then its settings. Throws
// std::runtime_error when no provider takes it, its provider refuses it, or a value cannot be
// stored.
std::string aliasLines(const AliasEntry& alias, const StorageProviders& providers) {
    const StorageProvider* provider = providerOf(providers, alias);
    if (!provider)
        throw std::runtime_error("alias " + alias.name + ": no storage of this server reads \"" +
                                 shown(alias.location) + "\"");
    if (const auto why = provider->checkEntry(alias); !why.empty())
        throw std::runtime_error("alias " + alias.name + ": " + why);
    checkWritable(provider->locationWord(), alias.location);
    // Written as reading would keep them: a setting at its default is left out, so that the
    // file says no more than it must (and two spellings of one alias never repeat a setting).
    AliasEntry kept = alias;
    kept.settings.clear();
    for (const auto& [setting, value] : alias.settings)
        if (const auto why = provider->readSetting(setting, value, kept); !why.empty())
            throw std::runtime_error("alias " + alias.name + ": " + why);
    std::string lines = "alias " + alias.name + " = " + alias.location + "\n";
    for (const std::string& setting : provider->settingNames()) {
        const auto value = kept.settings.find(setting);
        if (value == kept.settings.end())
            continue;
        checkWritable(setting, value->second);
        lines += "alias-" + setting + " " + alias.name + " = " + value->second + "\n";
    }
    return lines;
}

} // namespace

std::string checkAliasName(const std::string& name) {
    if (isValidAliasName(name))
        return {};
    return "invalid alias name \"" + shown(name) +
           "\": 1 to 255 bytes, no blanks, control characters or '='";
}

ServerConfig loadServerConfig(const fs::path& file, const StorageProviders& providers) {
    return parseServerConfig(readConfigText(file), file, providers);
}

void addAliasToConfigFile(const fs::path& file, const AliasEntry& alias,
                          const StorageProviders& providers) {
    if (const auto why = checkAliasName(alias.name); !why.empty())
        throw std::runtime_error(why);
    std::string text = editableConfigText(file, providers);
    if (const AliasEntry* other = parseServerConfig(text, file, providers).findAlias(alias.name))
        throw std::runtime_error(file.string() + ": alias '" + other->name +
                                 "' exists already (letter case does not tell aliases apart)");
    text += aliasLines(alias, providers);
    writeConfigText(file, text, providers);
}

bool removeAliasFromConfigFile(const fs::path& file, const std::string& name,
                               const StorageProviders& providers) {
    const std::string text = editableConfigText(file, providers);
    std::vector<std::string> words{"alias"};
    for (const auto& provider : providers)
        for (const std::string& setting : provider->settingNames())
            words.push_back("alias-" + setting);
    std::string kept = text.rfind("\xEF\xBB\xBF", 0) == 0 ? "\xEF\xBB\xBF" : "";
    bool removed = false;
    for (const std::string& line : linesOf(text)) {
        if (std::any_of(words.begin(), words.end(),
                        [&](const std::string& word) { return isLineOfAlias(line, word, name); })) {
            removed = true;
            continue;
        }
        kept += line + "\n";
    }
    if (removed)
        writeConfigText(file, kept, providers);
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

fs::path usableStateDirectory(const fs::path& directory, std::string& refused) {
    refused.clear();
    struct stat link {};
    if (directory.empty() || ::lstat(directory.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return directory;
    // A link planted by someone else could send the server's notes, and what it reads back
    // from them, anywhere; the user's own link to the user's own directory is a choice.
    const uid_t self = ::geteuid();
    struct stat target {};
    const std::string what = directory.string() + " is a symbolic link ";
    if (link.st_uid != self)
        refused = what + "that belongs to another user (uid " + std::to_string(link.st_uid) + ")";
    else if (::stat(directory.c_str(), &target) != 0)
        refused = what + "that leads nowhere (" + std::strerror(errno) + ")";
    else if (!S_ISDIR(target.st_mode))
        refused = what + "to something that is not a directory";
    else if (target.st_uid != self)
        refused =
            what + "to a directory of another user (uid " + std::to_string(target.st_uid) + ")";
    std::error_code error;
    fs::path real;
    if (refused.empty()) {
        real = fs::canonical(directory, error);
        if (error)
            refused = what + "that cannot be followed (" + error.message() + ")";
    }
    if (!refused.empty()) {
        refused += "; the state directory is not used";
        return {};
    }
    return real;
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

void saveServerConfig(const ServerConfig& config, const fs::path& file,
                      const StorageProviders& providers) {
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
    const ServerConfig defaults;
    if (config.pgConnections != defaults.pgConnections)
        out << "pg-connections = " << config.pgConnections << "\n";
    if (config.pgIdleTimeoutMs != defaults.pgIdleTimeoutMs)
        out << "pg-idle-timeout-ms = " << config.pgIdleTimeoutMs << "\n";
    for (const auto& alias : config.aliases) {
        if (!isValidAliasName(alias.name))
            throw std::runtime_error("invalid alias name \"" + alias.name + "\"");
        out << aliasLines(alias, providers);
    }
    const std::string text = out.str();

    const fs::path target = fs::absolute(file);
    if (!target.parent_path().empty())
        fs::create_directories(target.parent_path());
    util::replaceFileContents(target, text);
}

} // namespace ffserver
