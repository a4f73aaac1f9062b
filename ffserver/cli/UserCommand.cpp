// ffserver user: not built yet.
#include "ffserver/cli/Commands.h"

#include <cstdio>

namespace ffserver::cli {

int runUser(const Args&) {
    std::fputs("ffserver user: not available in this build\n", stderr);
    return 1;
}

} // namespace ffserver::cli
