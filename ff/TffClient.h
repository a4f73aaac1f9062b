// The client component: one connection to a database server (embedded or over TCP).
#pragma once

#include "ff/Registration.h"
#include "ff/TffDBListItem.h"

#include <memory>
#include <string>

namespace ff {

class Transport;

// A client holds the connection its sessions share. Opening it connects according to the
// client configuration (ClientConfig.h): the embedded engine, or a TCP server found by name,
// address or discovery, with logon when the server asks for one. Registered by name for the
// session lookups while it lives. Not thread-safe; use it from one thread.
class TffClient : public TffDBListItem {
public:
    // Registers the client under `clientName`. The caller owns it.
    explicit TffClient(std::string clientName);
    // Closes the connection (and every session of this client) and unregisters.
    ~TffClient() override;

    const std::string& ClientName() const { return name_; }
    // Whether this is the default client. Setting it true clears the mark of every other
    // client.
    bool IsDefault() const { return isDefault_; }
    void SetIsDefault(bool isDefault);

    // The name of the server the open client is connected to ("" while closed).
    const std::string& ServerName() const { return serverName_; }

    // The open connection. Internal to the library: throws EffDatabaseError when closed.
    Transport& Connection();

protected:
    // Connects. Throws EffDatabaseError: 8727 "Cannot locate or connect to network server.",
    // 8726 "Unknown user name or password." (refused or cancelled logon), 8729 and others.
    void DoOpen() override;
    // Closes every session of this client, then the connection.
    void DoClose() override;

private:
    std::string name_;
    bool isDefault_ = false;
    std::string serverName_;
    std::unique_ptr<Transport> transport_;
    Registration<TffClient> registration_; // last: registered once made
};

} // namespace ff
