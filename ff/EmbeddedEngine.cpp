// The process-wide embedded engine and where its aliases come from.
#include "ff/EmbeddedEngine.h"

#include "ff/ClientConfig.h"
#include "ff/EmbeddedEngineHolder.h"
#include "ffserver/providers/BuiltInProviders.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace ff {

namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<ffserver::Engine> engine;
};

Holder& holder() {
    static Holder h;
    return h;
}

// The configuration named by the client's server-config, else the one `ffserver` uses
// without --config, so that both show the same aliases.
ffserver::ServerConfig embeddedServerConfig() {
    const ClientConfig client = CurrentClientConfig();
    if (!client.serverConfig.empty())
        return ffserver::loadServerConfig(client.serverConfig, ffserver::builtInStorageProviders());
    const ffserver::DefaultServerConfig found = ffserver::findDefaultServerConfig();
    if (!found.note.empty())
        std::fprintf(stderr, "corvane: %s\n", found.note.c_str());
    if (found.exists)
        return ffserver::loadServerConfig(found.file, ffserver::builtInStorageProviders());
    return ffserver::ServerConfig{};
}

} // namespace

std::shared_ptr<ffserver::Engine> SharedEmbeddedEngine() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.engine) {
        ffserver::ServerConfig config = embeddedServerConfig();
        std::string refused;
        config.stateDirectory =
            ffserver::usableStateDirectory(ffserver::defaultStateDirectory(), refused);
        if (!refused.empty())
            std::fprintf(stderr, "corvane: warning: %s; notes are kept in memory only\n",
                         refused.c_str());
        h.engine =
            std::make_shared<ffserver::Engine>(std::move(config), ffserver::builtInEngineOptions());
    }
    return h.engine;
}

ffserver::Engine* EmbeddedEngine() {
    return SharedEmbeddedEngine().get();
}

void ResetEmbeddedEngine() {
    Holder& h = holder();
    std::shared_ptr<ffserver::Engine> old;
    {
        std::lock_guard lock(h.mutex);
        if (h.engine && h.engine.use_count() > 1)
            throw std::logic_error("the embedded engine is still in use by an open client");
        old = std::move(h.engine);
    }
    // The engine waits for its tasks as it goes, outside the lock.
}

} // namespace ff
