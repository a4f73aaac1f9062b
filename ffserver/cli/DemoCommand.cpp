// ffserver demo: not built yet.
#include "ffserver/cli/Commands.h"

#include <cstdio>

namespace ffserver::cli {

int runDemo(const Args&) {
    std::fputs("ffserver demo: not available in this build\n", stderr);
    return 1;
}

} // namespace ffserver::cli
