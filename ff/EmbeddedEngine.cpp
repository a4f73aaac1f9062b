// The process-wide embedded engine and where its aliases come from.
#include "ff/EmbeddedEngine.h"

#include "ff/ClientConfig.h"
#include "ff/EmbeddedEngineHolder.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace ff {

namespace fs = std::filesystem;

namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<ffserver::Engine> engine;
    ffserver::EngineOptions options;
};

Holder& holder() {
    static Holder h;
    return h;
}

// $XDG_DATA_HOME/corvane/ffserver.conf, ~/.local/share/corvane/ffserver.conf without it.
fs::path defaultDataConfig() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return fs::path(xdg) / "corvane" / "ffserver.conf";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "corvane" / "ffserver.conf";
    return {};
}

ffserver::ServerConfig embeddedServerConfig() {
    const ClientConfig client = CurrentClientConfig();
    if (!client.serverConfig.empty())
        return ffserver::loadServerConfig(client.serverConfig);
    const fs::path file = defaultDataConfig();
    std::error_code ec;
    if (!file.empty() && fs::exists(file, ec))
        return ffserver::loadServerConfig(file);
    return ffserver::ServerConfig{};
}

} // namespace

std::shared_ptr<ffserver::Engine> SharedEmbeddedEngine() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.engine)
        h.engine = std::make_shared<ffserver::Engine>(embeddedServerConfig(), h.options);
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

void SetEmbeddedEngineOptions(ffserver::EngineOptions options) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    h.options = std::move(options);
}

} // namespace ff
