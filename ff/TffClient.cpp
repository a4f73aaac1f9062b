// The client component: making and dropping the connection.
#include "ff/TffClient.h"

#include "ff/ClientConfig.h"
#include "ff/EffDatabaseError.h"
#include "ff/EmbeddedEngineHolder.h"
#include "ff/EmbeddedTransport.h"
#include "ff/Registry.h"
#include "ff/TcpTransport.h"
#include "ff/TransportWrapper.h"
#include "wire/ResultCodes.h"

namespace ff {

// Makes and drops the one connection that a client's sessions share. DoOpen reads the
// configuration, builds an embedded or TCP transport and wraps it; Connection hands it out until
// DoClose, which closes the sessions before letting it go.
TffClient::TffClient(std::string clientName) : name_(std::move(clientName)), registration_(this) {}

TffClient::~TffClient() {
    Close();
}

void TffClient::SetIsDefault(bool isDefault) {
    // Clearing comes first, as it would otherwise wipe this client's own new mark too.
    if (isDefault)
        ClearDefaultClientMarks();
    isDefault_ = isDefault;
}

Transport& TffClient::Connection() {
    if (!transport_)
        throw EffDatabaseError::ForComponent(name_, "The client is not connected");
    return *transport_;
}

void TffClient::DoOpen() {
    ClientConfig config;
    try {
        config = CurrentClientConfig();
    } catch (const std::exception& e) {
        // A malformed configuration file: say which file and line, as a client failure.
        throw EffDatabaseError::ForComponent(name_, e.what(), wire::kCannotConnect);
    }
    std::unique_ptr<Transport> transport;
    if (config.transport == TransportKind::Embedded) {
        std::shared_ptr<ffserver::Engine> engine;
        try {
            engine = SharedEmbeddedEngine();
        } catch (const EffDatabaseError&) {
            // Passed on unchanged, so it keeps its own code instead of becoming kCannotConnect.
            throw;
        } catch (const std::exception& e) {
            // The embedded server's configuration could not be read.
            throw EffDatabaseError::ForComponent(name_, e.what(), wire::kCannotConnect);
        }
        transport = std::make_unique<EmbeddedTransport>(std::move(engine), config.statusWaitMs);
    } else {
        transport = TcpTransport::Connect(config, name_);
    }
    transport = WrapTransport(config.transport, std::move(transport));
    serverName_ = transport->serverName();
    // Stored last: a failure in any earlier step leaves the client without a transport.
    transport_ = std::move(transport);
}

void TffClient::DoClose() {
    // The transport must outlive this loop, because tables still open send their closeTable
    // through Connection() while their databases close.
    for (TffDBListItem* session : SessionsOfClient(name_))
        session->Close();
    transport_.reset();
    serverName_.clear();
}

} // namespace ff
