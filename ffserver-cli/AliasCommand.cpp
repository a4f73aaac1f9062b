// ffserver alias: lists, adds and removes the aliases of a server configuration file.
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/StorageProvider.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "util/Util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ffserver::cli {

namespace fs = std::filesystem;

namespace {

// Carries out the alias command: it sorts the arguments into a configuration file and plain words,
// settles which file is meant, then acts on the first word. An action runs only with its exact
// number of words; everything else ends at the usage text. The exit status is 0 for success, 1 for
// a refused add or remove, and 2 for bad usage. Nothing is caught here, so what the configuration
// and storage helpers throw reaches the caller.
void printHelp(std::FILE* out) {
    std::fputs("usage: ffserver alias list [--config FILE]\n"
               "       ffserver alias add NAME DIR|DATABASE [--config FILE]\n"
               "       ffserver alias remove NAME [--config FILE]\n"
               "\n"
               "Manages the aliases of the server's configuration file: FILE, else\n"
               "$FFSERVER_CONFIG, else $XDG_CONFIG_HOME/corvane/ffserver.conf (also the file\n"
               "Corvane's embedded server reads). Each command says which file it used. `add`\n"
               "creates the file and the directory when they are missing (a directory made\n"
               "takes the owner of the one it is made in), refuses a name already present\n"
               "(letter case ignored), and stores the directory as an absolute path; the\n"
               "file's comments, blank lines and other lines stay as they are. DATABASE is a\n"
               "PostgreSQL database: a postgresql:// URI or a libpq keyword=value string\n"
               "(service=NAME), never with a password.\n"
               "Aliases are listed in the order the server gives them.\n"
               "A running server reads the file when it starts.\n",
               out);
}

} // namespace

int runAlias(const Args& args) {
    fs::path configFile;
    Args words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Takes effect as soon as the scan meets it: `alias list --help` prints the help and
        // returns 0, while an unknown option standing before it has already returned 2.
        if (args[i] == "--help" || args[i] == "-h") {
            printHelp(stdout);
            return 0;
        }
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                std::fputs("ffserver alias: --config needs a file\n", stderr);
                return 2;
            }
            // The next argument is taken as the file whatever it looks like, and the scan steps
            // over it. When the option is repeated, the last file counts.
            configFile = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            // A directory whose name begins with '-' is refused here as well; written as ./-name
            // it passes as a word.
            std::fprintf(stderr, "ffserver alias: unknown option '%s'\n", args[i].c_str());
            return 2;
        } else {
            // An empty argument also lands here, having no first character to test. So `add ""
            // DIR` still makes three words, and the empty name is left to checkAliasName.
            words.push_back(args[i]);
        }
    }
    // An empty path stands for "no --config given" and leaves the choice to chooseConfigFile.
    configFile = chooseConfigFile(configFile, "alias");
    const std::string action = words.empty() ? "" : words[0];
    // Taken once, before anything is written; all three actions go by this answer.
    const bool exists = fs::exists(configFile);
    const StorageProviders& providers = builtInStorageProviders();

    if (action == "list" && words.size() == 1) {
        // Said on stderr: stdout is the list alone, for scripts.
        if (exists)
            std::fprintf(stderr, "ffserver alias: aliases of %s\n", configFile.c_str());
        else
            std::fprintf(stderr, "ffserver alias: no aliases: %s does not exist\n",
                         configFile.c_str());
        // A missing file counts as an empty list: stdout stays empty and the status is 0, unlike
        // `remove`, which returns 1 for it.
        if (!exists)
            return 0;
        for (const auto& alias : loadServerConfig(configFile, providers).aliases)
            std::printf("%s\t%s\n", util::displayable(alias.name).c_str(),
                        util::displayable(alias.location, 4096).c_str());
        return 0;
    }
    if (action == "add" && words.size() == 3) {
        const std::string& name = words[1];
        // Everything is checked before anything is made: the name, the file, the value.
        if (const auto why = checkAliasName(name); !why.empty()) {
            std::fprintf(stderr, "ffserver alias: %s\n", why.c_str());
            return 1;
        }
        // The result is not used; the call is there for its check, which can stop the command only
        // by throwing, before the provider is asked to prepare anything.
        util::writableFileTarget(configFile);
        // Without a file the search for duplicates runs on an empty configuration and finds
        // nothing.
        const ServerConfig config =
            exists ? loadServerConfig(configFile, providers) : ServerConfig{};
        // The message shows the spelling already in the file: adding `sales` beside `Sales` names
        // 'Sales'.
        if (const AliasEntry* other = config.findAlias(name)) {
            std::fprintf(stderr,
                         "ffserver alias: %s: alias '%s' exists already (letter case does not "
                         "tell aliases apart)\n",
                         configFile.c_str(), util::displayable(other->name).c_str());
            return 1;
        }
        const StorageProvider* provider = providerRecognising(providers, words[2]);
        if (!provider) {
            std::fprintf(stderr, "ffserver alias: no storage of this server takes '%s'\n",
                         util::displayable(words[2]).c_str());
            return 1;
        }
        NewAlias added;
        // An empty answer means success, and `added` then holds the entry for the file and the
        // texts to print. This comes after the duplicate check, so a name already taken never gets
        // as far as the provider.
        if (const auto why = provider->prepareAlias(name, words[2], added); !why.empty()) {
            std::fprintf(stderr, "ffserver alias: %s\n", why.c_str());
            return 1;
        }
        // Printed before the file is changed, so the notes are seen even if writing the entry
        // throws.
        for (const std::string& note : added.notes)
            std::printf("%s\n", note.c_str());
        addAliasToConfigFile(configFile, added.entry, providers);
        // Reached only once the entry has been added, since a failure there leaves by exception.
        std::printf("alias %s%s added to %s\n", name.c_str(), added.shown.c_str(),
                    configFile.c_str());
        return 0;
    }
    if (action == "remove" && words.size() == 2) {
        // The order matters: with no file the removal is not attempted, and the user gets the same
        // message as for an unknown name.
        if (!exists || !removeAliasFromConfigFile(configFile, words[1], providers)) {
            std::fprintf(stderr, "ffserver alias: %s: no alias '%s'\n", configFile.c_str(),
                         util::displayable(words[1]).c_str());
            return 1;
        }
        std::printf("alias %s removed from %s\n", words[1].c_str(), configFile.c_str());
        return 0;
    }
    // No words, an unknown action and a wrong word count all end here, for example `add NAME`
    // without a location. The text goes to stderr with status 2, whereas --help writes it to
    // stdout with status 0.
    printHelp(stderr);
    return 2;
}

} // namespace ffserver::cli
