// The transport to the engine inside the client's own process.
#pragma once

#include "ff/EmbeddedEngine.h"
#include "ff/Transport.h"

#include <memory>

namespace ff {

// Holds the embedded engine alive (shared) and one engine client id for its whole life.
class EmbeddedTransport : public Transport {
public:
    // Ties one client registration in a shared engine to the lifetime of this object. The
    // constructor takes the engine and registers with it, the request methods forward to it, and
    // the destructor gives the registration back. A new transport thus starts with its own client
    // id, and handles opened through one transport should be used with that same one.
    EmbeddedTransport(std::shared_ptr<ffserver::Engine> engine, std::int32_t statusWaitMs);
    ~EmbeddedTransport() override;

    // The reference points into this object and is valid only as long as the transport lives.
    const std::string& serverName() const override { return serverName_; }
    // There is no connection between client and engine that could drop, so a failed request shows
    // only in its result code.
    bool broken() const override { return false; }
    // Reports the figure given at construction; taskStatus takes its wait as an argument instead.
    std::int32_t statusWaitMs() const override { return statusWaitMs_; }
    wire::ResultCode listAliases(std::vector<std::string>& names) override;
    wire::ResultCode listTables(const std::string& alias, const std::string& pattern,
                                bool withExtension, std::vector<std::string>& names) override;
    wire::ResultCode openDatabase(const std::string& alias,
                                  wire::DatabaseHandle& database) override;
    wire::ResultCode closeDatabase(wire::DatabaseHandle database) override;
    wire::ResultCode openTable(wire::DatabaseHandle database, const std::string& table,
                               wire::OpenMode mode, std::int32_t timeoutMs,
                               wire::CursorHandle& cursor, wire::Dictionary& dictionary) override;
    wire::ResultCode closeTable(wire::CursorHandle cursor) override;
    wire::ResultCode startRebuild(wire::DatabaseHandle database, const std::string& table,
                                  std::int32_t indexNumber, const std::string& indexName,
                                  wire::TaskId& task) override;
    wire::ResultCode startPack(wire::DatabaseHandle database, const std::string& table, bool online,
                               wire::TaskId& task) override;
    wire::ResultCode startCheck(wire::DatabaseHandle database, const std::string& table,
                                wire::TaskId& task) override;
    wire::ResultCode taskFigures(wire::TaskId task, wire::TableSpace& space) override;
    // May hold the calling thread for the wait, since the engine is called directly on it.
    wire::ResultCode taskStatus(wire::TaskId task, std::int32_t waitMs,
                                wire::RebuildStatus& status) override;
    wire::ResultCode listTasks(std::vector<wire::TaskInfo>& tasks) override;
    wire::ResultCode cancelTask(wire::TaskId task) override;

private:
    // Must stay the first member, because client_ and serverName_ are initialised through it.
    // While it is held, ResetEmbeddedEngine counts a second owner and throws instead of dropping
    // the engine.
    std::shared_ptr<ffserver::Engine> engine_;
    // Valid only with engine_, which issued it; released once, in the destructor.
    ffserver::ClientId client_;
    // A copy of the configured name taken at construction, so serverName() need not ask the
    // engine.
    std::string serverName_;
    std::int32_t statusWaitMs_;
};

} // namespace ff
