// Reading the client configuration file and holding the configuration in use.
#include "ff/ClientConfig.h"

#include "ff/ConnectionMemory.h"
#include "util/Util.h"
#include "wire/Messages.h"

#include <asio.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ff {

namespace fs = std::filesystem;

namespace {

// The line without its comment: '#' starts one at the start of the line or after a blank,
// so that "server = host:24120   # note" works and a '#' inside a word stays.
std::string withoutComment(const std::string& line) {
    // For "a#b # c" the first '#' follows a letter and stays; the second follows a blank, so "a#b
    // " is returned and the caller trims it.
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    return line;
}

// Whether `server` reads as HOST:PORT with a port that is not a number from 1 to 65535.
bool badPort(const std::string& server) {
    // The last colon counts, so in an IPv6 address only the final group is looked at.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos || colon + 1 >= server.size())
        return false;
    const std::string port = server.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return false; // not a port at all: an IPv6 address or a name
    // The length is tested first, so std::stol sees at most five digits and cannot overflow.
    // "host:0" and "host:65536" are bad, and so is "host:000080", for its six digits.
    return port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535;
}

// Parses the whole value as a decimal number within lo and hi, both included. An empty value, a
// leading '+', a number too big for long long and trailing text such as "50ms" all end in the same
// error, which names the file, line and key.
long long number(const fs::path& file, int line, const std::string& key, const std::string& v,
                 long long lo, long long hi) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < lo || n > hi)
        throw std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + key +
                                 " must be a number from " + std::to_string(lo) + " to " +
                                 std::to_string(hi));
    return n;
}

// The configuration in use, shared by all threads; `loaded` and `config` are read and written only
// with `mutex` held.
struct State {
    std::mutex mutex;
    bool loaded = false;
    ClientConfig config;
};

// Made on the first call, which the language keeps to one thread, so it is ready even for a caller
// that runs during static initialisation.
State& state() {
    static State s;
    return s;
}

} // namespace

// Reads into a local object and throws at the first bad line, so a caller gets either a complete
// configuration or none. Settings that the file does not name keep the defaults of ClientConfig.
ClientConfig LoadClientConfig(const fs::path& file) {
    std::error_code ec;
    // On some platforms a directory opens like a file and fails only when read, hence the test of
    // its own. A missing file gives false here and is reported by the open below.
    if (fs::is_directory(file, ec))
        throw std::runtime_error(file.string() +
                                 ": cannot read the client configuration: it is a directory");
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error(file.string() +
                                 ": cannot read the client configuration: " + std::strerror(errno));
    ClientConfig c;
    std::map<std::string, int> seen; // key -> the line that set it
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        const std::string t(util::trimmed(withoutComment(text)));
        if (t.empty())
            continue;
        // The first '=' splits the line, so a value may itself contain '='.
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error(file.string() + ":" + std::to_string(line) +
                                     ": expected key = value");
        const std::string key = util::asciiLowered(util::trimmed(t.substr(0, eq)));
        const std::string value(util::trimmed(t.substr(eq + 1)));
        auto where = [&] { return file.string() + ":" + std::to_string(line) + ": "; };
        if (key != "password") {
            // Keys are lowercased by now, so "Server" and "server" count as the same setting set
            // twice.
            if (const auto first = seen.find(key); first != seen.end())
                throw std::runtime_error(where() + key + " is set twice (first on line " +
                                         std::to_string(first->second) + ")");
            seen.emplace(key, line);
        }
        if (key == "transport") {
            const std::string v = util::asciiLowered(value);
            if (v == "embedded")
                c.transport = TransportKind::Embedded;
            else if (v == "tcp")
                c.transport = TransportKind::Tcp;
            else
                throw std::runtime_error(where() + "transport must be embedded or tcp");
        } else if (key == "server") {
            if (badPort(value))
                throw std::runtime_error(where() + "server " + value +
                                         ": the port must be a number from 1 to 65535");
            c.server = value;
        } else if (key == "discovery-address") {
            asio::error_code ec;
            // The overload with an error code does not throw, so the failure can be reported with
            // file and line.
            asio::ip::make_address_v4(value, ec);
            if (ec)
                throw std::runtime_error(where() + "discovery-address must be an IPv4 address");
            c.discoveryAddress = value;
        } else if (key == "discovery-port") {
            // The range check comes before the cast, so the value fits 16 bits.
            c.discoveryPort = static_cast<std::uint16_t>(number(file, line, key, value, 1, 65535));
        } else if (key == "discovery-wait-ms") {
            c.discoveryWaitMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 60000));
        } else if (key == "user") {
            if (value.find_first_of(" \t:") != std::string::npos)
                throw std::runtime_error(where() + "user must be one word without ':'");
            c.userName = value;
        } else if (key == "connect-timeout-ms") {
            c.connectTimeoutMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 600000));
        } else if (key == "request-timeout-ms") {
            c.requestTimeoutMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 3600000));
        } else if (key == "status-wait-ms") {
            // Zero is allowed here, unlike for the other times; the upper limit is the wire
            // protocol's own constant.
            c.statusWaitMs = static_cast<std::int32_t>(
                number(file, line, key, value, 0, wire::kMaxStatusWaitMs));
        } else if (key == "server-config") {
            fs::path p = value;
            // Relative to where the client configuration really is, through any link to it.
            std::error_code error;
            fs::path real = fs::weakly_canonical(fs::absolute(file, error), error);
            if (error)
                real = file;
            // With /etc/ff.conf a link to /srv/ff/ff.conf, the value "server.conf" becomes
            // /srv/ff/server.conf. An absolute value is kept as written.
            c.serverConfig = p.is_relative() ? real.parent_path() / p : p;
        } else if (key == "password") {
            // The message leaves the value out, so the password is not repeated in the error text.
            throw std::runtime_error(where() + "passwords are never stored; remove this line "
                                               "(the logon dialog asks for it)");
        } else {
            // An unknown key is an error, so a misspelled one cannot quietly leave a default in
            // force. A new setting needs a branch above.
            throw std::runtime_error(where() + "unknown setting '" + key + "'");
        }
    }
    // The loop ends at the end of the file and on a read error alike; only bad() tells them apart.
    // `line` counts the lines read in full, so the failure lies on the next one.
    if (in.bad())
        throw std::runtime_error(file.string() + ":" + std::to_string(line + 1) +
                                 ": cannot read the client configuration");
    return c;
}

// A path from CORVANE_FF_CONFIG is returned without a test that it exists, so a wrong one fails in
// loading instead of falling back to another file. Variables set to an empty string count as
// unset.
std::optional<fs::path> FindClientConfigFile() {
    if (const char* env = std::getenv("CORVANE_FF_CONFIG"); env && *env)
        return fs::path(env);
    fs::path dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        dir = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dir = fs::path(home) / ".config";
    else
        return std::nullopt;
    const fs::path file = dir / "corvane" / "ff.conf";
    std::error_code ec;
    if (fs::exists(file, ec))
        return file;
    return std::nullopt;
}

// The first call finds and reads the file under the lock, so threads arriving together load it
// once; each caller gets a copy.
ClientConfig CurrentClientConfig() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded) {
        if (auto file = FindClientConfigFile())
            s.config = LoadClientConfig(*file);
        // Reached only when loading did not throw, so a faulty file is read again, and reported
        // again, on the next call. Finding no file also counts as loaded, with the defaults.
        s.loaded = true;
    }
    return s.config;
}

void ConfigureClient(const ClientConfig& config) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.config = config;
    // Keeps a later CurrentClientConfig from replacing this configuration with the one from the
    // file.
    s.loaded = true;
    // Runs with the lock held: std::mutex is not recursive, so nothing called from here may ask
    // for the current configuration.
    ForgetConnectionMemory();
}

// Loading comes first, so when the file is faulty the exception leaves the configuration in use
// and the connection memory as they were.
void ConfigureClientFromFile(const fs::path& file) {
    ConfigureClient(LoadClientConfig(file));
}

// Returns to the unloaded state, so the next CurrentClientConfig looks at the environment and the
// file afresh.
void ResetClientConfig() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.config = ClientConfig{};
    s.loaded = false;
    ForgetConnectionMemory();
}

} // namespace ff
