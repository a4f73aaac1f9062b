// What the client commands (rebuild, pack, tasks, cancel) share: choosing the server and
// asking the logon on the terminal.
#include "ff/ClientConfig.h"
#include "ff/ClientDialogs.h"
#include "ff/LogonKey.h"
#include "ffserver-cli/Commands.h"
#include "util/Util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace ffserver::cli {

namespace {

// Reads one line from the terminal `fd`, without its newline; false at its end.
bool readLine(int fd, std::string& line) {
    // The caller's string may already hold text, so it is emptied before the first byte arrives.
    line.clear();
    char c = 0;
    for (;;) {
        // One byte is read at a time because no buffer survives between calls: anything taken past
        // the newline would be lost to the next call, which may be the one reading the password.
        const ssize_t n = ::read(fd, &c, 1);
        // A read interrupted by a signal is tried again; it is not the end of the input.
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of input or on an error, text already read still counts as a line: "ab"
        // without a newline gives true, nothing at all gives false.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        // Carriage returns are dropped wherever they occur, so "bob\r\n" gives "bob".
        if (c != '\r')
            line.push_back(c);
    }
}

// A single write may take only part of the text, so the loop resumes at `done` until all is out.
// An error ends it silently; callers get no result to check.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The logon asked on the controlling terminal, the password without echo. Without a
// terminal (cron, a pipe) there is nobody to ask: the logon is refused, never guessed.
bool askLogonOnTerminal(const std::string& serverName, int attempt, std::string& userName,
                        std::string& password) {
    // Opening /dev/tty rather than using stdin and stdout lets the prompt work while those are
    // redirected, and keeps it out of --json output.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr,
                     "ffserver: server '%s' asks for a logon, and there is no terminal "
                     "to ask it on\n",
                     serverName.c_str());
        return false;
    }
    // Closes the terminal on every return below, also when reading the user name fails.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeLater{fd};
    // A user name passed in is offered in brackets as the default, as in "User name [bob]: ".
    writeAll(fd, (attempt == 1 ? "Log on to " : "Logon refused; again, to ") + serverName +
                     "\nUser name" + (userName.empty() ? "" : " [" + userName + "]") + ": ");
    std::string typed;
    if (!readLine(fd, typed))
        return false;
    // An empty line keeps the name that was offered.
    if (!typed.empty())
        userName = typed;
    writeAll(fd, "Password: ");
    termios saved{};
    // When the settings cannot be read, they are neither changed nor restored, but the password is
    // still asked.
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        // ECHO off hides the password; ECHONL still shows the newline, so later output starts on a
        // line of its own.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // The result is kept rather than returned at once: the saved settings must be put back first,
    // or the user's shell would be left without echo.
    const bool read = readLine(fd, password);
    if (isTerminal)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    // An empty password is accepted as an answer; an empty user name is not.
    return read && !userName.empty();
}

// A usage error, before anything is looked up or connected to, for a HOST:PORT whose port is
// not a number from 1 to 65535. A plain server name (found by discovery) passes.
void checkServerAddress(const std::string& value) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos)
        return;
    const std::string port = value.substr(colon + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos)
        return; // not a port at all: an IPv6 address or a name
    // The length is tested before std::stoul, which therefore sees one to five digits and cannot
    // overflow. "db:" fails as empty, "db:0" and "db:70000" by range, "db:123456" by length.
    if (port.empty() || port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
        throw UsageError("--server " + util::displayable(value, 64) +
                         ": the port must be a number from 1 to 65535");
}

} // namespace

bool takeClientOption(const Args& args, std::size_t& i, ClientOptions& options) {
    const std::string& a = args[i];
    // On false `i` has not moved, so the caller can still interpret the same argument itself.
    if (a != "--server" && a != "--config" && a != "--logon-key")
        return false;
    if (i + 1 >= args.size())
        throw UsageError(a + " needs a value");
    // Leaves `i` on the value; the increment of the caller's loop then steps past it.
    const std::string& value = args[++i];
    // An empty value is refused because an empty field in ClientOptions means that the option was
    // not given.
    if (value.empty())
        throw UsageError(a + " needs a value");
    if (a == "--server") {
        checkServerAddress(value);
        options.server = value;
    } else if (a == "--logon-key") {
        options.logonKey = value;
    } else {
        options.serverConfig = value;
    }
    return true;
}

void setUpClient(const ClientOptions& options) {
    // Starting from the current configuration keeps its transport and server when neither option
    // overrides them.
    ff::ClientConfig config = ff::CurrentClientConfig();
    if (!options.server.empty()) {
        config.transport = ff::TransportKind::Tcp;
        config.server = options.server;
    }
    if (!options.serverConfig.empty()) {
        if (!options.server.empty())
            throw UsageError("--config names the embedded engine's configuration; it does not "
                             "go with --server");
        config.transport = ff::TransportKind::Embedded;
        config.serverConfig = options.serverConfig;
    }
    // Applied only after the check for contradicting options, so a usage error leaves the client's
    // configuration unchanged.
    ff::ConfigureClient(config);
    ff::SetLogonCallback(&askLogonOnTerminal);
    std::filesystem::path keyFile = options.logonKey;
    // --logon-key wins over the environment. The tests run in order, so a null variable is never
    // dereferenced, and a credential file that does not exist just leaves the prompt. A file named
    // by option is not tested here but goes straight to the reader.
    if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        keyFile.empty() && credentials && *credentials &&
        std::filesystem::exists(std::filesystem::path(credentials) / "logon-key"))
        keyFile = std::filesystem::path(credentials) / "logon-key";
    if (!keyFile.empty())
        ff::SetLogonKey(ff::ReadLogonKeyFile(keyFile));
}

const char* clientOptionsHelp() {
    return "  --server HOST:PORT  the running server to use; default: the one of the client\n"
           "                      configuration ($CORVANE_FF_CONFIG, else\n"
           "                      ~/.config/corvane/ff.conf), else the engine inside this\n"
           "                      program, on the server configuration\n"
           "  --config FILE       that server configuration (default: $FFSERVER_CONFIG,\n"
           "                      else ~/.config/corvane/ffserver.conf)\n"
           "  --logon-key FILE    log on with this key (`ffserver user key`) rather than ask;\n"
           "                      default: the systemd credential 'logon-key', if any\n"
           "A server that wants a logon asks for it on the terminal, the password unshown.\n";
}

} // namespace ffserver::cli
