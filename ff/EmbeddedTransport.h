// The transport to the engine inside the client's own process.
#pragma once

#include "ff/EmbeddedEngine.h"
#include "ff/Transport.h"

#include <memory>

namespace ff {

// Holds the embedded engine alive (shared) and one engine client id for its whole life.
class EmbeddedTransport : public Transport {
public:
    EmbeddedTransport(std::shared_ptr<ffserver::Engine> engine, std::int32_t statusWaitMs);
    ~EmbeddedTransport() override;

    const std::string& serverName() const override { return serverName_; }
    bool broken() const override { return false; }
    std::int32_t statusWaitMs() const override { return statusWaitMs_; }
    std::int32_t listAliases(std::vector<std::string>& names) override;
    std::int32_t listTables(const std::string& alias, const std::string& pattern,
                            bool withExtension, std::vector<std::string>& names) override;
    std::int32_t openDatabase(const std::string& alias, std::uint32_t& database) override;
    std::int32_t closeDatabase(std::uint32_t database) override;
    std::int32_t openTable(std::uint32_t database, const std::string& table,
                           ffserver::OpenMode mode, std::int32_t timeoutMs, std::uint32_t& cursor,
                           ffserver::Dictionary& dictionary) override;
    std::int32_t closeTable(std::uint32_t cursor) override;
    std::int32_t startRebuild(std::uint32_t database, const std::string& table,
                              std::int32_t indexNumber, const std::string& indexName,
                              std::int32_t& task) override;
    std::int32_t startPack(std::uint32_t database, const std::string& table,
                           std::int32_t& task) override;
    std::int32_t taskStatus(std::int32_t task, std::int32_t waitMs,
                            ffserver::RebuildStatus& status) override;
    std::int32_t listTasks(std::vector<ffserver::TaskInfo>& tasks) override;
    std::int32_t cancelTask(std::int32_t task) override;

private:
    std::shared_ptr<ffserver::Engine> engine_;
    ffserver::ClientId client_;
    std::string serverName_;
    std::int32_t statusWaitMs_;
};

} // namespace ff
