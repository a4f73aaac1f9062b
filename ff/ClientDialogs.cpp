// Storage of the dialog callbacks the GUI installs.
#include "ff/ClientDialogs.h"

#include "ff/ClientDialogsAccess.h"

#include <mutex>

namespace ff {

namespace {

// Keeps the two dialog callbacks for the whole process, both guarded by one mutex. The setters
// move a callback in under the lock, and the getters return a copy made under it. A caller
// therefore runs its copy with the lock released, so a modal dialog blocks no other thread here.
struct Callbacks {
    std::mutex mutex;
    ServerSelectionCallback selection;
    LogonCallback logon;
};

Callbacks& callbacks() {
    static Callbacks c;
    return c;
}

} // namespace

void SetServerSelectionCallback(ServerSelectionCallback callback) {
    std::lock_guard lock(callbacks().mutex);
    callbacks().selection = std::move(callback);
}

void SetLogonCallback(LogonCallback callback) {
    std::lock_guard lock(callbacks().mutex);
    callbacks().logon = std::move(callback);
}

ServerSelectionCallback CurrentServerSelectionCallback() {
    std::lock_guard lock(callbacks().mutex);
    return callbacks().selection;
}

LogonCallback CurrentLogonCallback() {
    std::lock_guard lock(callbacks().mutex);
    return callbacks().logon;
}

} // namespace ff
