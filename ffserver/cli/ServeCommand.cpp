// ffserver serve: runs the server until SIGTERM or SIGINT.
//
// Logs to stderr, one line per event. Once listening it prints one line to stdout,
// "listening tcp=ADDR:PORT udp=PORT" (udp=0 without discovery), so that a caller that asked
// for port 0 learns the ports. On SIGTERM it stops accepting, ends the connections and waits
// for running tasks: each finishes or, being atomic, leaves its table as it was.
#include "ffserver/Engine.h"
#include "ffserver/ServerConfig.h"
#include "ffserver/cli/Commands.h"
#include "ffserver/net/Server.h"
#include "ffserver/net/UserStore.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>

namespace ffserver::cli {

namespace {

// Writes one event as a single fprintf call, and stdio holds the stream for a whole call, so lines
// logged from several threads do not mix. runServe calls it directly and also hands it to the
// server as options.log.
void logLine(const std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // The result goes into the local tm rather than gmtime's shared static buffer, so concurrent
    // callers cannot overwrite each other's time.
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s ffserver: %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

// Returns 0 to 65535, or throws std::invalid_argument naming the option. 0 is accepted, since it
// asks for any free port.
std::uint16_t parsePort(const std::string& option, const std::string& value) {
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(value, &used);
    } catch (const std::exception&) {
        // Text that is no number, or one too large for unsigned long, ends here. With `used` at 0
        // the length test below refuses it.
        used = 0;
    }
    // `used` must cover the whole text: "80x" parses as 80 with used 2 against size 3 and is
    // refused. The empty text needs its own test, because there 0 equals the size.
    if (used != value.size() || value.empty() || n > 65535)
        throw std::invalid_argument(option + " needs a port number from 0 to 65535");
    return static_cast<std::uint16_t>(n);
}

void printHelp() {
    std::fputs("usage: ffserver serve [--config FILE] [--listen ADDRESS] [--port N]\n"
               "                      [--discovery-port N] [--no-discovery]\n"
               "\n"
               "Serves the aliases of the configuration (default: $FFSERVER_CONFIG, else\n"
               "$XDG_CONFIG_HOME/corvane/ffserver.conf; its log says which file it read) to\n"
               "Corvane clients over TCP, and answers\n"
               "their UDP discovery queries. Listens on 127.0.0.1:24120 unless the configuration\n"
               "or the options say otherwise; port 0 takes any free port. The discovery port\n"
               "defaults to the TCP port's number.\n"
               "\n"
               "Without a users file (or with an empty one), clients on this machine are served\n"
               "without logon and others are refused. With users, every client logs on.\n",
               stdout);
}

} // namespace

int runServe(const Args& args) {
    std::filesystem::path configFile;
    // An empty optional means the option was not given, so an explicit --port 0 still overrides
    // the configured port.
    std::optional<std::string> listen;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> discoveryPort;
    bool discovery = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Gives the current option's value and moves `i` onto it, so the loop's own increment
        // steps past it: with "--port 0", i goes from 0 to 1 here, then to 2. `a` stays bound to
        // the option's name for the messages.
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

    ServerConfig config;
    if (configFile.empty()) {
        const DefaultServerConfig found = findDefaultServerConfig();
        if (!found.note.empty())
            logLine(found.note);
        // A missing default file is not a failure: configFile stays empty, the load below is
        // skipped and `config` keeps its default values.
        if (found.exists)
            configFile = found.file;
        else
            logLine("no configuration file at " + found.file.string() + "; serving no aliases");
    }
    if (!configFile.empty()) {
        config = loadServerConfig(configFile);
        logLine("configuration " + configFile.string());
    }
    // Loaded before the engine and the server exist, so an exception from here ends the command
    // with nothing started.
    const net::UserStore users = net::UserStore::load(config.usersFile);
    std::error_code missing;
    if (!config.usersFile.empty() && !std::filesystem::exists(config.usersFile, missing))
        logLine("warning: users file " + config.usersFile.string() +
                " does not exist; until users are added, loopback clients need no logon");

    net::ServerOptions options;
    options.listenAddress = listen.value_or(config.listenAddress);
    options.port = port.value_or(config.port);
    options.discovery = discovery;
    // Needs options.port settled first: --port 5000 alone gives discovery port 5000 too, and
    // --port 0 alone leaves both at 0.
    options.discoveryPort = discoveryPort.value_or(options.port);
    options.serverName = config.serverName;
    options.log = logLine;

    // Signals are taken by sigwait below, so every thread started from here on blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit this mask from their creator, so it must be set before the engine and server
    // are made. A stop signal that arrives during startup stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a connection the client has closed fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared outside the server's block so that it outlives the server, which works on it.
    Engine engine(config);
    {
        net::Server server(engine, users, options);
        server.start();
        // The ports are asked of the server after start(), not read from the options, which still
        // say 0 when any free port was requested.
        logLine("serving '" + config.serverName + "' on " + options.listenAddress + ":" +
                std::to_string(server.port()) +
                (discovery ? ", discovery on UDP port " + std::to_string(server.discoveryPort())
                           : std::string(", discovery off")) +
                (users.empty() ? ", no users: loopback clients need no logon"
                               : ", " + std::to_string(users.names().size()) + " user(s)"));
        std::printf("listening tcp=%s:%u udp=%u\n", options.listenAddress.c_str(),
                    static_cast<unsigned>(server.port()),
                    static_cast<unsigned>(server.discoveryPort()));
        // Standard output is fully buffered when it is a pipe; without the flush, a caller waiting
        // for the ports would see nothing while the server runs.
        std::fflush(stdout);

        int signal = 0;
        // Blocks the main thread until a stop signal comes. The set holds just two signals, so the
        // line below may call whatever is not SIGTERM SIGINT.
        sigwait(&stopSignals, &signal);
        logLine(std::string("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                ", stopping");
        server.stop();
    }
    // The server is already destroyed here, so this line is logged before the wait that begins
    // when `engine` goes out of scope at the return.
    logLine("waiting for running tasks");
    // The engine's destructor waits for its tasks; each is atomic.
    return 0;
}

} // namespace ffserver::cli
