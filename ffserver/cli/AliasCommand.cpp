// ffserver alias: lists, adds and removes the aliases of a server configuration file.
#include "ffserver/ServerConfig.h"
#include "ffserver/cli/Commands.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace ffserver::cli {

namespace fs = std::filesystem;

namespace {

// Lists or edits the aliases of one server configuration file and reports the outcome as an exit
// code: 0 for success, 1 for a refused change, 2 for wrong usage. runAlias separates options from
// words, settles which file to use, then matches the action together with its word count. Both
// edits load the whole configuration, change its alias vector in memory and save all of it again.
// Exceptions from loading or saving pass through to the caller.
void printHelp(std::FILE* out) {
    std::fputs("usage: ffserver alias list [--config FILE]\n"
               "       ffserver alias add NAME DIR|DATABASE [--config FILE]\n"
               "       ffserver alias remove NAME [--config FILE]\n"
               "\n"
               "Manages the aliases of the server's configuration file: FILE, else\n"
               "$FFSERVER_CONFIG, else $XDG_CONFIG_HOME/corvane/ffserver.conf (also the file\n"
               "Corvane's embedded server reads). Each command says which file it used. `add`\n"
               "creates the file and the directory when they are missing, refuses a name\n"
               "already present (letter case ignored), and stores the directory as an\n"
               "absolute path. DATABASE is a PostgreSQL database: a postgresql:// URI or a\n"
               "libpq keyword=value string (service=NAME), never with a password.\n"
               "Aliases are listed in the order the server gives them.\n"
               "A running server reads the file when it starts.\n",
               out);
}

} // namespace

int runAlias(const Args& args) {
    fs::path configFile;
    Args words;
    // Options may stand anywhere: "add --config f Demo /srv" and "add Demo /srv --config f" both
    // leave the three words add, Demo, /srv.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            printHelp(stdout);
            return 0;
        }
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) {
                std::fputs("ffserver alias: --config needs a file\n", stderr);
                return 2;
            }
            // The increment steps over the file name, so it is not taken for a word; a repeated
            // --config replaces the earlier one.
            configFile = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            std::fprintf(stderr, "ffserver alias: unknown option '%s'\n", args[i].c_str());
            return 2;
        } else {
            words.push_back(args[i]);
        }
    }
    configFile = chooseConfigFile(configFile, "alias");
    const std::string action = words.empty() ? "" : words[0];
    const bool exists = fs::exists(configFile);

    if (action == "list" && words.size() == 1) {
        // Said on stderr: stdout is the list alone, for scripts.
        if (exists)
            std::fprintf(stderr, "ffserver alias: aliases of %s\n", configFile.c_str());
        else
            std::fprintf(stderr, "ffserver alias: no aliases: %s does not exist\n",
                         configFile.c_str());
        // A missing file counts as an empty list, so the exit code is still 0.
        if (!exists)
            return 0;
        for (const auto& alias : loadServerConfig(configFile).aliases)
            std::printf("%s\t%s\n", alias.name.c_str(), alias.location().c_str());
        return 0;
    }
    if (action == "add" && words.size() == 3) {
        // Without a file the struct's defaults are the starting point, and the save writes them
        // out beside the new alias.
        ServerConfig config = exists ? loadServerConfig(configFile) : ServerConfig{};
        const std::string& name = words[1];
        // Checked before anything is created, so a refused name leaves no new directory. Letter
        // case is ignored: Demo blocks demo.
        if (config.findAlias(name)) {
            std::fprintf(stderr, "ffserver alias: %s: alias '%s' exists already\n",
                         configFile.c_str(), name.c_str());
            return 1;
        }
        // The address test comes first, so a directory called "data=x" is read as a database;
        // "./data=x" is a directory, since '.' cannot occur in a keyword.
        if (isDatabaseAddress(words[2])) {
            if (const auto why = checkDatabaseAddress(words[2]); !why.empty()) {
                std::fprintf(stderr, "ffserver alias: the database address of '%s': %s\n",
                             name.c_str(), why.c_str());
                return 1;
            }
            AliasEntry entry;
            entry.name = name;
            entry.database = words[2];
            config.aliases.push_back(entry);
            saveServerConfig(config, configFile);
            std::printf("alias %s (PostgreSQL) added to %s\n", name.c_str(), configFile.c_str());
            return 0;
        }
        std::error_code error;
        // Made absolute against the working directory here, because loadServerConfig would resolve
        // a relative path against the configuration file's directory.
        const fs::path directory = fs::absolute(words[2]).lexically_normal();
        if (!fs::exists(directory, error)) {
            fs::create_directories(directory);
            std::printf("created directory %s\n", directory.c_str());
        } else if (!fs::is_directory(directory, error)) {
            std::fprintf(stderr, "ffserver alias: '%s' is not a directory\n", directory.c_str());
            return 1;
        }
        config.aliases.push_back({name, directory});
        // The name's characters are checked in here; an invalid one throws before the file is
        // replaced.
        saveServerConfig(config, configFile);
        std::printf("alias %s = %s added to %s\n", name.c_str(), directory.c_str(),
                    configFile.c_str());
        return 0;
    }
    if (action == "remove" && words.size() == 2) {
        ServerConfig config = exists ? loadServerConfig(configFile) : ServerConfig{};
        const AliasEntry* alias = config.findAlias(words[1]);
        if (!alias) {
            std::fprintf(stderr, "ffserver alias: %s: no alias '%s'\n", configFile.c_str(),
                         words[1].c_str());
            return 1;
        }
        // findAlias points into this vector, so the subtraction gives the index: 1 for the second
        // alias. The erase invalidates `alias`, hence words[1] in the message below.
        config.aliases.erase(config.aliases.begin() + (alias - config.aliases.data()));
        saveServerConfig(config, configFile);
        std::printf("alias %s removed from %s\n", words[1].c_str(), configFile.c_str());
        return 0;
    }
    // Reached with no action, an unknown one or a wrong word count, such as "remove" without a
    // name.
    printHelp(stderr);
    return 2;
}

} // namespace ffserver::cli
