// The server choices and logon keys kept for the life of the process.
#include "ff/ConnectionMemory.h"

#include <map>
#include <mutex>
#include <sodium.h>

namespace ff {

namespace {

// Keeps two maps for the process behind one mutex: found servers by search key, and accepted
// logons by server. Lookups hand out copies made under the lock, so a caller's value stays valid
// when another thread replaces or forgets the entry. Each copy of a logon wipes its own keys when
// it is destroyed.
struct Memory {
    std::mutex mutex;
    std::map<std::string, FoundServer> servers;
    std::map<std::string, RememberedLogon> logons;
};

Memory& memory() {
    // Never destroyed: a component with static lifetime may connect while others go.
    static Memory* m = new Memory;
    return *m;
}

// sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
// go away.
void wipe(wire::DerivedKeys& keys) {
    sodium_memzero(&keys, sizeof keys);
}

} // namespace

// Copies the keys: `derived` stays with the caller, and this object's destructor does not wipe it.
RememberedLogon::RememberedLogon(std::string user, const wire::DerivedKeys& derived)
    : userName(std::move(user)), keys(derived) {}

RememberedLogon::~RememberedLogon() {
    wipe(keys);
}

std::optional<FoundServer> RememberedServer(const std::string& searchKey) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    const auto it = m.servers.find(searchKey);
    if (it == m.servers.end())
        return std::nullopt;
    return it->second;
}

void RememberServer(const std::string& searchKey, const FoundServer& server) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.servers[searchKey] = server;
}

void ForgetServer(const std::string& searchKey) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.servers.erase(searchKey);
}

std::optional<RememberedLogon> RememberedLogonFor(const std::string& server) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    const auto it = m.logons.find(server);
    if (it == m.logons.end())
        return std::nullopt;
    return it->second;
}

void RememberLogon(const std::string& server, const RememberedLogon& logon) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    // For a new server, operator[] first makes an empty RememberedLogon, which is why that type
    // needs its default constructor. For a known one, the assignment overwrites the old name and
    // keys in place.
    m.logons[server] = logon;
}

void ForgetLogon(const std::string& server) {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.logons.erase(server); // the destructor wipes the keys
}

void ForgetConnectionMemory() {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    m.servers.clear();
    m.logons.clear();
}

} // namespace ff
