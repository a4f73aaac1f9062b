// ffserver serve: not built yet.
#include "ffserver/cli/Commands.h"

#include <cstdio>

namespace ffserver::cli {

int runServe(const Args&) {
    std::fputs("ffserver serve: not available in this build\n", stderr);
    return 1;
}

} // namespace ffserver::cli
