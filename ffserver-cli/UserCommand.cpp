// ffserver user add|remove|list|role: the users who may log on and their roles, in the
// configured users file.
//
// The password is read from the terminal without echo (asked twice), or from the first line
// of standard input when that is not a terminal; never from the command line.
#include "ff/LogonKey.h"
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/net/UserStore.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "util/Util.h"
#include "wire/Logon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ffserver::cli {

namespace {

// Edits the list of logon users kept in the configured users file, one action per call. runUser
// sorts the arguments into an action, a name and options, refuses bad combinations, finds the
// configuration and loads the users it names into a UserStore in memory. The action then reads or
// changes that store, and a change reaches disk when save is called. Adding to a configuration
// without a users file writes the users first and the setting after. Passwords come through
// readPassword, and the buffer it returns is overwritten by the caller once the keys are derived
// or the derivation has thrown.
void printHelp() {
    std::fputs("usage: ffserver user add NAME [--role operator|admin] [--replace] [--config FILE]\n"
               "       ffserver user role NAME operator|admin [--config FILE]\n"
               "       ffserver user remove NAME [--config FILE]\n"
               "       ffserver user list [--config FILE]\n"
               "       ffserver user key NAME --output FILE [--config FILE]\n"
               "\n"
               "Changes the users file named by the configuration's users-file setting (FILE,\n"
               "else $FFSERVER_CONFIG, else $XDG_CONFIG_HOME/corvane/ffserver.conf). `add` on\n"
               "a configuration without that setting adds 'users-file = users' to it (a users\n"
               "file beside it), and makes the configuration when it is missing. The password\n"
               "is asked on the terminal without echo, or read from the first line of standard\n"
               "input. Replacing the password of a user who exists is asked on the terminal\n"
               "first; --replace replaces it without asking (needed when standard input is not\n"
               "a terminal). Only salted Argon2id-derived keys are stored.\n"
               "\n"
               "Each user has a role. An operator starts tasks, and sees, cancels and reads the\n"
               "figures of the tasks it started; an admin may also see and cancel every user's\n"
               "tasks. A new user is an operator unless --role says otherwise; replacing a\n"
               "password keeps the role the user had unless --role is given. `role` changes a\n"
               "user's role alone (the user's next logon has it). Users of a file written before\n"
               "there were roles are admins. `list` prints one user a line: name, a tab, role.\n"
               "\n"
               "`key` asks for NAME's password, checks it against the users file and writes\n"
               "FILE (mode 0600): the keys derived from it for this server, never the password.\n"
               "A client command without a terminal logs on with it (--logon-key FILE, or the\n"
               "systemd credential 'logon-key' of ffserver-rebuild@.service). It stays valid\n"
               "until the password changes; anyone who can read it can log on as NAME.\n",
               stdout);
}

// Reads one byte at a time so that nothing after the newline is taken from the descriptor; a
// buffered read could swallow input meant for the next reader. The newline itself is consumed but
// not returned.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (true) {
        const ssize_t n = ::read(fd, &c, 1);
        // End of input and a read error both end the line, and what was read so far is returned,
        // so input without a final newline still counts. Input that is empty from the start gives
        // an empty string.
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
        // The limit is on bytes, and a carriage return counts: 4096 bytes pass, the 4097th throws.
        if (line.size() > 4096)
            throw std::runtime_error("password too long");
    }
    // Lines ending in CR LF give the same password as lines ending in LF: "abc\r\n" becomes "abc".
    // One carriage return is dropped, so "abc\r\r\n" keeps the other.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Prints the prompt and reads one line with the terminal's echo turned off. The old settings are
// put back on both ways out, the normal return and an exception from readLine; otherwise the
// user's shell would be left not showing what is typed.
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
        // readLine throws on an overlong line. Flushing here drops the unread rest of it, which
        // would otherwise reach whatever reads the terminal next.
        tcsetattr(fd, TCSAFLUSH, &old);
        throw;
    }
    tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    return line;
}

// Piped input is read once, with no prompt and no second entry to compare. On a terminal both
// prompts must give the same text. The caller owns the returned string and has to wipe it.
std::string readPassword() {
    if (!isatty(STDIN_FILENO))
        return readLine(STDIN_FILENO);
    // Opening the terminal by its own name, for reading and writing, keeps the prompts visible and
    // out of standard output even when that is redirected.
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
    // The comparison has to come before the wipe, since the second entry is zeroed whatever the
    // result. The first is zeroed here on a mismatch and otherwise handed to the caller.
    const bool same = first == second;
    sodium_memzero(second.data(), second.size());
    if (!same) {
        sodium_memzero(first.data(), first.size());
        throw std::runtime_error("the passwords differ");
    }
    return first;
}

// Asks on the terminal whether to replace `name`'s password; false without a terminal.
bool confirmReplace(const std::string& name) {
    // When standard input is not a terminal its first line is the password, so there is no one to
    // ask. The false makes runUser stop with status 1 unless --replace was given.
    if (!isatty(STDIN_FILENO))
        return false;
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        return false;
    const std::string question = "User '" + name + "' exists. Replace the password? [y/N] ";
    (void)!::write(tty, question.data(), question.size());
    std::string answer;
    try {
        // An answer over readLine's limit throws, and the handler below counts it as a no.
        answer = readLine(tty);
    } catch (...) {
        ::close(tty);
        return false;
    }
    ::close(tty);
    // Matching is exact: an empty line, "YES" or " y" leaves the password unchanged.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// Writes `name`'s logon key to `output` once the password read matches the users file.
int writeLogonKey(const net::UserStore& users, const std::string& name,
                  const std::filesystem::path& usersFile, const std::filesystem::path& output) {
    const net::UserRecord* record = users.find(name);
    if (!record) {
        std::fprintf(stderr, "ffserver user: no user '%s' in %s\n", util::displayable(name).c_str(),
                     usersFile.c_str());
        return 1;
    }
    // Checked before the password is asked for, so a target that is refused costs the user no
    // typing.
    util::writableFileTarget(output);
    std::string password = readPassword();
    ff::LogonKey key;
    // The key carries the name as the users file has it, not as it was typed.
    key.userName = record->name;
    try {
        // The salt and both limits come from the user's record, not from the current defaults.
        // Keys derived with other values would not match the stored one even for the right
        // password.
        key.keys = wire::deriveKeys(password, record->salt, record->opsLimit, record->memLimit);
    } catch (...) {
        sodium_memzero(password.data(), password.size());
        throw;
    }
    sodium_memzero(password.data(), password.size());
    // Zeroes the derived keys on every exit from here on: the wrong-password return, an exception
    // and success. It is declared after the key, so it is destroyed first, while the key still
    // exists.
    struct Wipe {
        ff::LogonKey& key;
        ~Wipe() { sodium_memzero(&key.keys, sizeof key.keys); }
    } wipe{key};
    // The stored key is what tells a right password from a wrong one. A mismatch returns 1 before
    // the output file is touched.
    if (!wire::keysEqual(key.keys.storedKey, record->storedKey)) {
        std::fprintf(stderr, "ffserver user: wrong password for '%s'; no key written\n",
                     record->name.c_str());
        return 1;
    }
    std::string text = ff::FormatLogonKey(key);
    // A key is its owner's alone from the first byte on, whatever mode a file there had.
    try {
        util::replaceFileContents(output, text, util::FileAccess::OwnerOnly);
    } catch (...) {
        sodium_memzero(text.data(), text.size());
        throw;
    }
    sodium_memzero(text.data(), text.size());
    std::fprintf(stderr, "ffserver user: wrote the logon key of '%s' to %s\n", record->name.c_str(),
                 output.c_str());
    return 0;
}

// Root making a users file in the service's directory (say /var/lib/corvane/users.db) gives
// it the directory's owner and group, so that the service can read it; the mode stays 0600.
void giveToDirectoryOwner(const std::filesystem::path& file) {
    // Does nothing for a caller who is not root, or when the directory cannot be examined. The
    // path is made absolute first because a bare "users" has an empty parent path, which stat
    // would reject.
    struct stat directory {};
    if (::geteuid() != 0 ||
        ::stat(std::filesystem::absolute(file).parent_path().c_str(), &directory) != 0)
        return;
    if (::chown(file.c_str(), directory.st_uid, directory.st_gid) != 0)
        throw std::runtime_error(
            file.string() + ": cannot give it the owner of its directory: " + std::strerror(errno));
}

// Adds "users-file = users" to the configuration `configFile` (made when missing), keeping
// every line it has. Returns the users file it names.
std::filesystem::path addUsersFileSetting(const std::filesystem::path& configFile) {
    std::string text;
    if (std::filesystem::exists(configFile)) {
        std::ifstream in(configFile);
        if (!in)
            throw std::runtime_error(configFile.string() + ": cannot read the configuration");
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    } else {
        // Made absolute for the same reason as above: a configuration given as a bare file name
        // has no parent path to create.
        std::filesystem::create_directories(std::filesystem::absolute(configFile).parent_path());
        text = "# ffserver configuration; the format is described in ffserver.conf.example.\n";
    }
    // Without this a last line lacking its newline would run into the new setting: "a = b" would
    // become "a = busers-file = users".
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += "users-file = users\n";
    util::replaceFileContents(configFile, text);
    // Read back as the server will read it, so that what was written is what is used.
    return loadServerConfig(configFile, builtInStorageProviders()).usersFile;
}

} // namespace

// Returns 0 when the action was done or help was asked for, 1 when the named user is missing,
// already exists or gave a wrong password, and 2 for bad usage. Other failures leave as exceptions
// for the caller to report. Checks that need no password come before it is asked for.
int runUser(const Args& args) {
    std::string action, name;
    std::filesystem::path configFile;
    std::filesystem::path output;
    bool replace = false;
    std::optional<net::UserRole> role;
    std::string roleWord; // `user role NAME ROLE`
    // Words that are not options fill the action, then the name, then, for `role` alone, the role
    // word. `role anna admin` gives action "role", name "anna" and roleWord "admin", while `add
    // anna admin` is refused at the third word.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        } else if (a == "--config") {
            if (i + 1 >= args.size())
                throw std::invalid_argument("--config needs a file");
            configFile = args[++i];
        } else if (a == "--replace") {
            replace = true;
        } else if (a == "--role") {
            // A missing value and an unknown word both end as an empty role, so one message covers
            // them.
            role = i + 1 < args.size() ? net::parseRole(args[++i]) : std::nullopt;
            if (!role) {
                std::fprintf(stderr, "ffserver user: --role needs operator or admin\n");
                return 2;
            }
        } else if (a == "--output") {
            if (i + 1 >= args.size())
                throw std::invalid_argument("--output needs a file");
            output = args[++i];
        } else if (action.empty()) {
            action = a;
        } else if (name.empty()) {
            name = a;
        } else if (action == "role" && roleWord.empty()) {
            roleWord = a;
        } else {
            // Not echoed: a word too many is most likely a password typed on the command line.
            std::fputs("ffserver user: one argument too many; the password is read from the "
                       "terminal or standard input, never from the command line\n",
                       stderr);
            return 2;
        }
    }
    const bool needsName =
        action == "add" || action == "remove" || action == "key" || action == "role";
    if (action == "key" && output.empty()) {
        printHelp();
        return 2;
    }
    // Must run before the `role` action fills the same variable below; here a value can only have
    // come from --role. `role anna admin --role operator` is therefore refused too.
    if (role && action != "add") {
        std::fputs("ffserver user: --role goes with add; `user role NAME ROLE` changes a role\n",
                   stderr);
        return 2;
    }
    if (action == "role") {
        if (roleWord.empty()) {
            printHelp();
            return 2;
        }
        // From here on the role is set whenever the action is "role", which is what lets it be
        // dereferenced further down.
        role = net::parseRole(roleWord);
        if (!role) {
            std::fprintf(stderr, "ffserver user: unknown role '%s': operator or admin\n",
                         util::displayable(roleWord, 64).c_str());
            return 2;
        }
    }
    // Catches an unknown or absent action, a missing name, and a name given to `list`.
    if ((!needsName && action != "list") || (needsName && name.empty()) ||
        (!needsName && !name.empty())) {
        printHelp();
        return 2;
    }
    configFile = chooseConfigFile(configFile, "user");
    // A device, FIFO or directory in the configuration's place is refused before anything
    // is read or made beside it.
    if (action != "list")
        util::writableFileTarget(configFile);
    const bool configExists = std::filesystem::exists(configFile);
    const ServerConfig config =
        configExists ? loadServerConfig(configFile, builtInStorageProviders()) : ServerConfig{};
    const std::filesystem::path& usersFile = config.usersFile;
    // `add` goes on without a users file because it will make one. For `list` having no users is a
    // valid, empty result with status 0; the other actions name a user who cannot exist, so they
    // return 1.
    if (usersFile.empty() && action != "add") {
        // Said on stderr: stdout is the list alone, for scripts.
        if (configExists)
            std::fprintf(stderr, "ffserver user: no users: %s has no users-file setting\n",
                         configFile.c_str());
        else
            std::fprintf(stderr, "ffserver user: no users: %s does not exist\n",
                         configFile.c_str());
        if (action == "list")
            return 0;
        std::fprintf(stderr, "ffserver user: no user '%s'\n", name.c_str());
        return 1;
    }
    if (!usersFile.empty() && action != "list")
        util::writableFileTarget(usersFile);
    // An empty path is left only for `add`, which then starts from an empty store.
    net::UserStore users =
        usersFile.empty() ? net::UserStore{} : net::UserStore::load(config.usersFile);

    if (action == "list") {
        std::fprintf(stderr, "ffserver user: users of %s (users file %s)\n", configFile.c_str(),
                     usersFile.c_str());
        for (const auto& n : users.names())
            std::printf("%s\t%s\n", util::displayable(n).c_str(),
                        net::roleName(users.find(n)->role));
        return 0;
    }
    if (action == "key")
        return writeLogonKey(users, name, usersFile, output);
    if (action == "role") {
        // The store is saved only when the user was found, so a mistyped name leaves the file
        // alone.
        if (!users.setRole(name, *role)) {
            std::fprintf(stderr, "ffserver user: no user '%s' in %s (users file of %s)\n",
                         util::displayable(name).c_str(), usersFile.c_str(), configFile.c_str());
            return 1;
        }
        users.save(config.usersFile);
        std::fprintf(stderr, "ffserver user: '%s' is now %s in %s (from the next logon on)\n",
                     users.find(name)->name.c_str(),
                     *role == net::UserRole::Admin ? "an admin" : "an operator", usersFile.c_str());
        return 0;
    }
    if (action == "remove") {
        if (!users.remove(name)) {
            std::fprintf(stderr, "ffserver user: no user '%s' in %s (users file of %s)\n",
                         name.c_str(), usersFile.c_str(), configFile.c_str());
            return 1;
        }
        users.save(config.usersFile);
        std::fprintf(stderr, "ffserver user: removed '%s' from %s (users file of %s)\n",
                     name.c_str(), usersFile.c_str(), configFile.c_str());
        return 0;
    }
    // Only `add` gets this far; the other actions have returned. Names are checked here because
    // this is where new ones enter the file.
    if (!net::UserStore::validName(name))
        throw std::invalid_argument("invalid user name '" + name +
                                    "': 1 to 64 characters, no ':', spaces or control characters");
    // Evaluated left to right, so the question appears only for a user who exists when --replace
    // is absent.
    if (users.find(name) && !replace && !confirmReplace(name)) {
        std::fprintf(stderr,
                     "ffserver user: '%s' exists already in %s; its password is unchanged (add "
                     "--replace to replace it)\n",
                     name.c_str(), usersFile.c_str());
        return 1;
    }
    // Where the configuration really is, as its relative users-file will be read from there.
    const std::filesystem::path beside = configDirectory(configFile) / "users";
    // Without a setting that names it, an existing file there was never loaded, and saving over it
    // would lose its users. Stopping here also spares the password prompt.
    if (usersFile.empty() && std::filesystem::exists(beside))
        throw std::runtime_error(configFile.string() + " names no users file, and " +
                                 beside.string() +
                                 " exists already; add a users-file line that names it");
    // A new user gets the least rights unless told otherwise; a new password does not change
    // what a user who exists may do.
    const net::UserRecord* existing = users.find(name);
    // The role is copied out before users.add changes the store. An admin whose password is
    // replaced stays an admin; with --role operator the same user becomes an operator.
    const net::UserRole newRole = role       ? *role
                                  : existing ? existing->role
                                             : net::UserRole::Operator;
    std::string password = readPassword();
    try {
        users.add(name, password, wire::defaultOpsLimit(), wire::defaultMemLimit(), newRole);
    } catch (...) {
        sodium_memzero(password.data(), password.size());
        throw;
    }
    sodium_memzero(password.data(), password.size());
    if (!usersFile.empty()) {
        // Has to be asked before the save, which creates the file. Ownership is handed over only
        // for a new file, so an existing one is not given to the directory's owner here.
        const bool fresh = !std::filesystem::exists(usersFile);
        users.save(usersFile);
        if (fresh)
            giveToDirectoryOwner(usersFile);
        std::fprintf(stderr, "ffserver user: saved '%s' (%s) in %s (users file of %s)\n",
                     name.c_str(), net::roleName(newRole), usersFile.c_str(), configFile.c_str());
        return 0;
    }
    // No users file yet: one beside the configuration, and the setting that names it. The
    // users are written first, so the setting never names a file that is not there.
    util::writableFileTarget(beside);
    std::filesystem::create_directories(beside.parent_path());
    users.save(beside);
    giveToDirectoryOwner(beside);
    // The path reported is the one the reloaded configuration gives, so the message shows where
    // later commands will look.
    const std::filesystem::path named = addUsersFileSetting(configFile);
    std::fprintf(stderr,
                 "ffserver user: saved '%s' (%s) in %s; added 'users-file = users' to %s, which "
                 "had no users file\n",
                 name.c_str(), net::roleName(newRole), named.c_str(), configFile.c_str());
    return 0;
}

} // namespace ffserver::cli
