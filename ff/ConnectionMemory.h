// What the client keeps between its connections for the life of the process: the server
// chosen among those it discovered, and what it needs to log on to a server again. Private
// to ff/.
#pragma once

#include "ff/ServerDiscovery.h"
#include "wire/Logon.h"

#include <optional>
#include <string>

namespace ff {

// The server taken for a search (`searchKey` names the discovery settings and the wanted
// server name), kept so that the user chooses once; nullopt when none was taken yet.
// Thread-safe; never block.
std::optional<FoundServer> RememberedServer(const std::string& searchKey);
void RememberServer(const std::string& searchKey, const FoundServer& server);
// Called when the remembered server can no longer be reached.
void ForgetServer(const std::string& searchKey);

// A logon that a server accepted: the user name and the keys derived from the password,
// never the password itself. The keys are wiped when the value goes.
struct RememberedLogon {
    std::string userName;
    wire::DerivedKeys keys;
    RememberedLogon() = default;
    RememberedLogon(std::string user, const wire::DerivedKeys& derived);
    RememberedLogon(const RememberedLogon&) = default;
    RememberedLogon& operator=(const RememberedLogon&) = default;
    ~RememberedLogon();
};

// The logon kept for `server` (its address, port and name), nullopt when there is none.
// Thread-safe; never block.
std::optional<RememberedLogon> RememberedLogonFor(const std::string& server);
void RememberLogon(const std::string& server, const RememberedLogon& logon);
// Called when the server refuses the kept logon; wipes its keys.
void ForgetLogon(const std::string& server);

// Forgets every server choice and logon, wiping the keys (a new client configuration).
// Thread-safe; never throws.
void ForgetConnectionMemory();

} // namespace ff
