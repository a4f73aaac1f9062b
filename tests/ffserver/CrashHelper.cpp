// A child for the crash-safety test: runs packs and rebuilds of one table back to back until
// it is killed. Usage: ffserver_crash_helper DIR TABLE
#include "ffserver/engine/Engine.h"
#include "ffserver/providers/BuiltInProviders.h"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace ffserver;
    if (argc != 3) {
        std::fputs("usage: ffserver_crash_helper DIR TABLE\n", stderr);
        return 2;
    }
    ServerConfig config;
    config.aliases = {{"Crash", argv[1]}};
    Engine engine(config, builtInEngineOptions());
    const ClientId client = engine.connectClient("crash helper");
    DatabaseHandle database = 0;
    if (engine.openDatabase(client, "Crash", database) != kOk)
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    for (int round = 0;; ++round) {
        TaskId task = -1;
        const int step = round % 4; // pack, index 1, index 0, index 2
        const ResultCode started = step == 0 ? engine.startPack(client, database, argv[2], task)
                                             : engine.startRebuildIndex(client, database, argv[2],
                                                                        step == 1   ? 1
                                                                        : step == 2 ? 0
                                                                                    : 2,
                                                                        task);
        if (started != kOk) {
            std::fprintf(stderr, "start failed: %d\n", started);
            return 1;
        }
        RebuildStatus status;
        ResultCode rc;
        do
            rc = engine.taskStatus(task, 50, status);
        while (rc == kOk && !status.finished);
        if (rc != kOk) {
            std::fprintf(stderr, "task failed: %d\n", rc);
            return 1;
        }
    }
}
