// Which configuration file an ffserver command works on when none is named.
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/ServerConfig.h"

#include <cstdio>

namespace ffserver::cli {

std::filesystem::path chooseConfigFile(const std::filesystem::path& given, const char* command) {
    if (!given.empty())
        return given;
    const DefaultServerConfig found = findDefaultServerConfig();
    if (!found.note.empty())
        std::fprintf(stderr, "ffserver %s: %s\n", command, found.note.c_str());
    return found.file;
}

} // namespace ffserver::cli
