// ffserver serve: runs the server until SIGTERM or SIGINT.
//
// Logs to stderr, one line per event. Once listening it prints one line to stdout,
// "listening tcp=ADDR:PORT udp=PORT" (udp=0 without discovery), so that a caller that asked
// for port 0 learns the ports. The users file is read again when it changes (looked at every
// second) or on SIGHUP. On SIGTERM it cancels every wait for a table and every task, stops
// accepting, ends the connections and waits for the running tasks to stop: each rolls back
// or, past its point of no return, completes; a table is never left half done.
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/net/Server.h"
#include "ffserver/net/UserStore.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "util/RegularFile.h"
#include "util/Util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ffserver::cli {

namespace {

void logLine(const std::string& line) {
    std::fprintf(stderr, "%sffserver: %s\n", util::logLinePrefix().c_str(),
                 util::singleLine(line).c_str());
    std::fflush(stderr);
}

std::uint16_t parsePort(const std::string& option, const std::string& value) {
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != value.size() || value.empty() || n > 65535)
        throw std::invalid_argument(option + " needs a port number from 0 to 65535");
    return static_cast<std::uint16_t>(n);
}

// What tells one version of the users file from another; all zero when there is none.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileVersion of(const std::filesystem::path& file) {
        FileVersion v;
        struct stat info {};
        if (!file.empty() && ::stat(file.c_str(), &info) == 0) {
            v.device = info.st_dev;
            v.inode = info.st_ino;
            v.size = info.st_size;
            v.modified = info.st_mtim;
            v.changed = info.st_ctim;
        }
        return v;
    }
    bool operator==(const FileVersion& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Reads the users file again and gives it to the server; a file that cannot be read, or that
// was emptied or removed while the server has users, leaves the users as they were.
void reloadUsers(net::Server& server, const std::filesystem::path& file, const char* why) {
    try {
        const auto users = net::UserStore::load(file);
        if (!server.replaceUsers(users)) {
            logLine(std::string("warning: users file ") + why +
                    " and holds no users; the users stay as they were, every client still "
                    "logs on (serving without logon needs a restart)");
            return;
        }
        logLine(std::string("users file ") + why + ", read again: " +
                (users.empty() ? std::string("no users, loopback clients need no logon")
                               : std::to_string(users.names().size()) + " user(s)"));
    } catch (const std::exception& e) {
        logLine(std::string("warning: users file ") + why +
                " but not taken, users stay as they were: " + e.what());
    }
}

// The users of the named users file (none when none is named). Throws std::runtime_error,
// saying why the server does not start, when the named file cannot be read (missing, not a
// regular file, malformed) or holds no users.
net::UserStore readUsersToServe(const std::filesystem::path& file) {
    const char* const remedy = "; add users with `ffserver user add`, or remove the users-file "
                               "setting to serve loopback clients without logon";
    std::error_code error;
    if (!file.empty() && !std::filesystem::exists(file, error))
        throw std::runtime_error("not started: the users file " + file.string() +
                                 " named by the configuration does not exist" + remedy);
    net::UserStore users;
    try {
        users = net::UserStore::load(file);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("not started: ") + e.what());
    }
    if (!file.empty() && users.empty())
        throw std::runtime_error("not started: the users file " + file.string() +
                                 " holds no users" + remedy);
    return users;
}

void printHelp() {
    std::fputs("usage: ffserver serve [--config FILE] [--listen ADDRESS] [--port N]\n"
               "                      [--discovery-port N] [--no-discovery]\n"
               "\n"
               "Serves the aliases of the configuration (default: $FFSERVER_CONFIG, else\n"
               "$XDG_CONFIG_HOME/corvane/ffserver.conf; its log says which file it read) to\n"
               "Corvane clients over TCP, and answers their UDP discovery queries. Listens on\n"
               "127.0.0.1:24120 unless the configuration or the options say otherwise; port 0\n"
               "takes any free port. The discovery port defaults to the TCP port's number.\n"
               "\n"
               "Without a users-file setting, clients on this machine are served without\n"
               "logon and others are refused. With one, every client logs on; a users file\n"
               "that is named but missing, unreadable or empty keeps the server from starting.\n"
               "The users file is read again when it changes (within a second) and on SIGHUP;\n"
               "logons from then on use the new users, connections already served stay. A\n"
               "server with users keeps them when the file is emptied, removed or unreadable:\n"
               "only a restart makes it serve without logon.\n"
               "\n"
               "Each address may hold 32 connections and 256 are taken in all; at most 32 may\n"
               "wait for their logon, which must be done within 120 s of connecting.\n"
               "\n"
               "The log (stderr) has one line per finished rebuild or pack task, \"task ended\"\n"
               "and a JSON object with the same fields as `ffserver rebuild --json`: task id,\n"
               "alias, table, index number and name, kind, start, rows, elapsed ms, size\n"
               "before and after for a pack, result code and text. `ffserver tasks` lists the\n"
               "running tasks and `ffserver cancel TASK` stops one.\n",
               stdout);
}

} // namespace

int runServe(const Args& args) {
    std::filesystem::path configFile;
    std::optional<std::string> listen;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> discoveryPort;
    bool discovery = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        } else if (a == "--config") {
            configFile = value();
        } else if (a == "--listen") {
            listen = value();
        } else if (a == "--port") {
            port = parsePort(a, value());
        } else if (a == "--discovery-port") {
            discoveryPort = parsePort(a, value());
        } else if (a == "--no-discovery") {
            discovery = false;
        } else {
            std::fprintf(stderr, "ffserver serve: unknown option '%s'\n", a.c_str());
            return 2;
        }
    }

    // Signals first, before any file is opened: every thread started from here on blocks the
    // stop signals, which sigwait below takes; one that comes during start-up is taken once
    // the server listens.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ServerConfig config;
    if (configFile.empty()) {
        const DefaultServerConfig found = findDefaultServerConfig();
        if (!found.note.empty())
            logLine(found.note);
        if (found.exists)
            configFile = found.file;
        else
            logLine("no configuration file at " + found.file.string() + "; serving no aliases");
    }
    if (!configFile.empty()) {
        // The stop signals wait for the server to listen, so nothing may block before then: a
        // FIFO or device named as the configuration is refused, not read for ever.
        std::string why;
        if (const int fd =
                util::openRegularFile(configFile, O_RDONLY, 0, util::Links::Follow, &why);
            fd >= 0)
            ::close(fd);
        else if (errno != ENOENT)
            throw std::runtime_error("configuration " + configFile.string() + ": " + why);
        config = loadServerConfig(configFile, builtInStorageProviders());
        logLine("configuration " + configFile.string());
    }
    std::string stateRefused;
    config.stateDirectory = usableStateDirectory(defaultStateDirectory(), stateRefused);
    if (!stateRefused.empty())
        logLine("warning: " + stateRefused + "; notes are kept in memory only");
    // A configuration that names a users file asks for logons: without its users the server
    // does not start, rather than serve without logon.
    const net::UserStore users = readUsersToServe(config.usersFile);

    net::ServerOptions options;
    options.listenAddress = listen.value_or(config.listenAddress);
    options.port = port.value_or(config.port);
    options.discovery = discovery;
    options.discoveryPort = discoveryPort.value_or(options.port);
    options.serverName = config.serverName;
    options.log = logLine;

    // What killed packs left beside their tables goes before anyone opens them.
    recoverAliases(config, builtInStorageProviders(), logLine);

    Engine engine(config, builtInEngineOptions());
    engine.setTaskLog([](const std::string& json) { logLine("task ended " + json); });
    {
        net::Server server(engine, users, options);
        server.start();
        logLine("serving '" + config.serverName + "' on " + options.listenAddress + ":" +
                std::to_string(server.port()) +
                (discovery ? ", discovery on UDP port " + std::to_string(server.discoveryPort())
                           : std::string(", discovery off")) +
                (users.empty() ? ", no users: loopback clients need no logon"
                               : ", " + std::to_string(users.names().size()) + " user(s)"));
        std::printf("listening tcp=%s:%u udp=%u\n", options.listenAddress.c_str(),
                    static_cast<unsigned>(server.port()),
                    static_cast<unsigned>(server.discoveryPort()));
        std::fflush(stdout);

        int signal = 0;
        auto usersVersion = FileVersion::of(config.usersFile);
        for (;;) {
            const timespec second{1, 0};
            signal = sigtimedwait(&stopSignals, nullptr, &second);
            if (signal == SIGTERM || signal == SIGINT)
                break;
            if (config.usersFile.empty())
                continue;
            const auto now = FileVersion::of(config.usersFile);
            if (signal == SIGHUP)
                reloadUsers(server, config.usersFile, "asked for by SIGHUP");
            else if (!(now == usersVersion))
                reloadUsers(server, config.usersFile, "changed");
            usersVersion = now;
        }
        logLine(std::string("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                ", stopping");
        // The engine's waits and tasks are cancelled first: a connection waiting for a table a
        // task holds is answered at once, so closing the connections does not wait for it.
        engine.shutdown();
        server.stop();
    }
    logLine("waiting for running tasks");
    // The engine's destructor waits for its tasks; each is atomic.
    return 0;
}

} // namespace ffserver::cli
