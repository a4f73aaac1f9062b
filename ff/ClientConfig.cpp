// Reading the client configuration file and holding the configuration in use.
#include "ff/ClientConfig.h"

#include <asio.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace ff {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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

struct State {
    std::mutex mutex;
    bool loaded = false;
    ClientConfig config;
};

State& state() {
    static State s;
    return s;
}

} // namespace

ClientConfig LoadClientConfig(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read client configuration " + file.string());
    ClientConfig c;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        const std::string t = trim(text);
        if (t.empty() || t[0] == '#')
            continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error(file.string() + ":" + std::to_string(line) +
                                     ": expected key = value");
        const std::string key = lower(trim(t.substr(0, eq)));
        const std::string value = trim(t.substr(eq + 1));
        auto where = [&] { return file.string() + ":" + std::to_string(line) + ": "; };
        if (key == "transport") {
            const std::string v = lower(value);
            if (v == "embedded")
                c.transport = TransportKind::Embedded;
            else if (v == "tcp")
                c.transport = TransportKind::Tcp;
            else
                throw std::runtime_error(where() + "transport must be embedded or tcp");
        } else if (key == "server") {
            c.server = value;
        } else if (key == "discovery-address") {
            asio::error_code ec;
            asio::ip::make_address_v4(value, ec);
            if (ec)
                throw std::runtime_error(where() + "discovery-address must be an IPv4 address");
            c.discoveryAddress = value;
        } else if (key == "discovery-port") {
            c.discoveryPort = static_cast<std::uint16_t>(number(file, line, key, value, 1, 65535));
        } else if (key == "discovery-wait-ms") {
            c.discoveryWaitMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 60000));
        } else if (key == "user") {
            c.userName = value;
        } else if (key == "connect-timeout-ms") {
            c.connectTimeoutMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 600000));
        } else if (key == "request-timeout-ms") {
            c.requestTimeoutMs =
                static_cast<std::int32_t>(number(file, line, key, value, 10, 3600000));
        } else if (key == "status-wait-ms") {
            c.statusWaitMs = static_cast<std::int32_t>(number(file, line, key, value, 0, 1000));
        } else if (key == "server-config") {
            fs::path p = value;
            c.serverConfig = p.is_relative() ? file.parent_path() / p : p;
        } else if (key == "password") {
            throw std::runtime_error(where() + "passwords are never stored; remove this line "
                                               "(the logon dialog asks for it)");
        } else {
            throw std::runtime_error(where() + "unknown setting '" + key + "'");
        }
    }
    return c;
}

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

ClientConfig CurrentClientConfig() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded) {
        if (auto file = FindClientConfigFile())
            s.config = LoadClientConfig(*file);
        s.loaded = true;
    }
    return s.config;
}

void ConfigureClient(const ClientConfig& config) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.config = config;
    s.loaded = true;
}

void ConfigureClientFromFile(const fs::path& file) {
    ConfigureClient(LoadClientConfig(file));
}

void ResetClientConfig() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.config = ClientConfig{};
    s.loaded = false;
}

} // namespace ff
