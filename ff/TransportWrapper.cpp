// The process's transport wrapper.
#include "ff/TransportWrapper.h"

#include <mutex>

namespace ff {

namespace {

struct Installed {
    std::mutex mutex;
    TransportWrapper wrapper;
};

Installed& installed() {
    static Installed i;
    return i;
}

} // namespace

TransportWrapper SetTransportWrapper(TransportWrapper wrapper) {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    std::swap(i.wrapper, wrapper);
    return wrapper;
}

std::unique_ptr<Transport> WrapTransport(TransportKind kind, std::unique_ptr<Transport> opened) {
    TransportWrapper wrapper;
    {
        Installed& i = installed();
        std::lock_guard lock(i.mutex);
        wrapper = i.wrapper;
    }
    // Called outside the lock: a wrapper may take its time, or open further connections.
    return wrapper ? wrapper(kind, std::move(opened)) : std::move(opened);
}

} // namespace ff
