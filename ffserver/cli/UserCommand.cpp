// ffserver user add|remove|list: the users who may log on, in the configured users file.
//
// The password is read from the terminal without echo (asked twice), or from the first line
// of standard input when that is not a terminal; never from the command line.
#include "ffserver/ServerConfig.h"
#include "ffserver/cli/Commands.h"
#include "ffserver/net/Logon.h"
#include "ffserver/net/UserStore.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <sodium.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace ffserver::cli {

namespace {

void printHelp() {
    std::fputs("usage: ffserver user add NAME [--config FILE]\n"
               "       ffserver user remove NAME [--config FILE]\n"
               "       ffserver user list [--config FILE]\n"
               "\n"
               "Changes the users file named by the configuration's users-file setting. The\n"
               "password is asked on the terminal without echo, or read from the first line of\n"
               "standard input. Only salted Argon2id-derived keys are stored.\n",
               stdout);
}

// Reads byte by byte so that nothing after the newline is taken from the descriptor. End of input
// or a read error ends the line as a newline does, giving what was read so far, possibly nothing.
// The 4097th byte throws.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
        if (line.size() > 4096)
            throw std::runtime_error("password too long");
    }
    // Input with CRLF line ends would otherwise leave a carriage return in the password: "abc\r\n"
    // gives "abc".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Turns off only ECHO, so the terminal still delivers whole lines and its erase key works. The
// prompt and the input both use `fd`, which must be open for reading and writing.
std::string promptNoEcho(int fd, const char* prompt) {
    termios old{};
    tcgetattr(fd, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    (void)!::write(fd, prompt, std::char_traits<char>::length(prompt));
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before this point do
    // not become part of the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    try {
        line = readLine(fd);
    } catch (...) {
        // Restored before the exception goes on, or the user's shell would be left without echo.
        tcsetattr(fd, TCSAFLUSH, &old);
        throw;
    }
    // The user's Enter was not echoed either, so the newline written next moves the cursor off the
    // prompt's line.
    tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    return line;
}

std::string readPassword() {
    // Piped input is read once, with no second entry to compare.
    if (!isatty(STDIN_FILENO))
        return readLine(STDIN_FILENO);
    // The terminal is opened by name, so the prompts reach the user even when standard output is
    // redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw std::runtime_error("cannot open the terminal to ask for the password");
    std::string first, second;
    try {
        first = promptNoEcho(tty, "Password: ");
        second = promptNoEcho(tty, "Password again: ");
    } catch (...) {
        ::close(tty);
        throw;
    }
    ::close(tty);
    // Compared before the wipe, which overwrites `second`. sodium_memzero is used because a
    // compiler may drop a plain memset of memory that is not read again.
    const bool same = first == second;
    sodium_memzero(second.data(), second.size());
    if (!same) {
        sodium_memzero(first.data(), first.size());
        throw std::runtime_error("the passwords differ");
    }
    return first;
}

} // namespace

// The first plain word is the action and the second the name; --config may stand anywhere among
// them. Changes are made to the loaded store in memory and reach the file only through save().
int runUser(const Args& args) {
    std::string action, name;
    std::filesystem::path configFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        } else if (a == "--config") {
            if (i + 1 >= args.size())
                throw std::invalid_argument("--config needs a file");
            configFile = args[++i];
        } else if (action.empty()) {
            action = a;
        } else if (name.empty()) {
            name = a;
        } else {
            // Not echoed: a word too many is most likely a password typed on the command line.
            std::fputs("ffserver user: one argument too many; the password is read from the "
                       "terminal or standard input, never from the command line\n",
                       stderr);
            return 2;
        }
    }
    const bool needsName = action == "add" || action == "remove";
    // Both directions are usage errors: "add" without a name, and "list bob" with one too many.
    if ((!needsName && action != "list") || (needsName && name.empty()) ||
        (!needsName && !name.empty())) {
        printHelp();
        return 2;
    }
    if (configFile.empty())
        configFile = defaultServerConfigPath();
    const ServerConfig config = loadServerConfig(configFile);
    if (config.usersFile.empty())
        throw std::runtime_error(configFile.string() +
                                 " names no users file; add a line such as 'users-file = users'");
    net::UserStore users = net::UserStore::load(config.usersFile);

    if (action == "list") {
        for (const auto& n : users.names())
            std::printf("%s\n", n.c_str());
        return 0;
    }
    if (action == "remove") {
        // An unknown name returns before save(), leaving the file as it was.
        if (!users.remove(name)) {
            std::fprintf(stderr, "ffserver user: no user '%s'\n", name.c_str());
            return 1;
        }
        users.save(config.usersFile);
        std::fprintf(stderr, "ffserver user: removed '%s'\n", name.c_str());
        return 0;
    }
    // Checked before the password is asked for, so a bad name fails without a prompt.
    if (!net::UserStore::validName(name))
        throw std::invalid_argument("invalid user name '" + name +
                                    "': 1 to 64 characters, no ':', spaces or control characters");
    std::string password = readPassword();
    try {
        // If this throws, the password is wiped and save() is not reached, so the file keeps its
        // old content.
        users.add(name, password, net::defaultOpsLimit(), net::defaultMemLimit());
    } catch (...) {
        sodium_memzero(password.data(), password.size());
        throw;
    }
    // Wiped before save(), so that a failure to write cannot skip it.
    sodium_memzero(password.data(), password.size());
    users.save(config.usersFile);
    std::fprintf(stderr, "ffserver user: saved '%s' in %s\n", name.c_str(),
                 config.usersFile.string().c_str());
    return 0;
}

} // namespace ffserver::cli
