// ffserver alias: not built yet.
#include "ffserver/cli/Commands.h"

#include <cstdio>

namespace ffserver::cli {

int runAlias(const Args&) {
    std::fputs("ffserver alias: not available in this build\n", stderr);
    return 1;
}

} // namespace ffserver::cli
