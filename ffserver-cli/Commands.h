// The ffserver program's commands. Each takes the arguments after its own name, prints its
// own --help, and returns the process exit code (0 success, 1 failure, 2 bad usage).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ffserver::cli {

using Args = std::vector<std::string>;

int runServe(const Args& args);   // ffserver serve [--config FILE]
int runDemo(const Args& args);    // ffserver demo DIR [--tables N] [--rows N]
int runAlias(const Args& args);   // ffserver alias add|remove|list ...
int runUser(const Args& args);    // ffserver user add|remove ...
int runRebuild(const Args& args); // ffserver rebuild ALIAS [TABLE [INDEX]] [--pack] ...
int runPack(const Args& args);    // ffserver pack ALIAS TABLE ...
int runCheck(const Args& args);   // ffserver check ALIAS [TABLE] [--json]
int runTasks(const Args& args);   // ffserver tasks [--server HOST:PORT] [--json]
int runCancel(const Args& args);  // ffserver cancel TASK [--server HOST:PORT]

// Bad usage of a client command: its message is printed and the command exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a client command reaches its server.
struct ClientOptions {
    std::string server;                 // HOST:PORT; empty: the client configuration's
    std::filesystem::path serverConfig; // the embedded engine's server configuration
    std::filesystem::path logonKey;     // a logon key file (`ffserver user key`)
};
// Takes --server VALUE, --config VALUE or --logon-key FILE at args[i] (moving i past the
// value); false for any other argument. Throws UsageError when the value is missing or a
// --server port is out of range.
bool takeClientOption(const Args& args, std::size_t& i, ClientOptions& options);
// Configures the client library for `options` and installs the terminal logon prompt; a
// logon key (--logon-key, else the systemd credential "logon-key" in
// $CREDENTIALS_DIRECTORY) is tried before the prompt.
// Throws UsageError for contradicting options, std::runtime_error for a bad client
// configuration file. Does not connect.
void setUpClient(const ClientOptions& options);
// The --help lines of the options above.
const char* clientOptionsHelp();

// The configuration file a command works on: `given` when not empty, else the default one
// (ServerConfig.h's findDefaultServerConfig), whose note, if any, goes to stderr as
// "ffserver COMMAND: note: ...". Does not block; never throws.
std::filesystem::path chooseConfigFile(const std::filesystem::path& given, const char* command);

} // namespace ffserver::cli
