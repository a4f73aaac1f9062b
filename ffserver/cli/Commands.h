// The ffserver program's commands. Each takes the arguments after its own name, prints its
// own --help, and returns the process exit code (0 success, 1 failure, 2 bad usage).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ffserver::cli {

using Args = std::vector<std::string>;

int runServe(const Args& args); // ffserver serve [--config FILE]
int runDemo(const Args& args);  // ffserver demo DIR [--tables N] [--rows N]
int runAlias(const Args& args); // ffserver alias add|remove|list ...
int runUser(const Args& args);  // ffserver user add|remove ...

// The configuration file a command works on: `given` when not empty, else the default one
// (ServerConfig.h's findDefaultServerConfig), whose note, if any, goes to stderr as
// "ffserver COMMAND: note: ...". Does not block; never throws.
std::filesystem::path chooseConfigFile(const std::filesystem::path& given, const char* command);

} // namespace ffserver::cli
