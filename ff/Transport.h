// How a client's requests reach a server engine: in process, or over TCP. Private to ff/.
#pragma once

#include "wire/Dictionary.h"
#include "wire/Handles.h"
#include "wire/RebuildStatus.h"
#include "wire/TaskInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ff {

// One connection to an engine. Each call blocks until the engine answers and returns its
// result code; a broken connection throws EffDatabaseError (8728, "Connection to the server
// was lost.") on this and every later call. Not thread-safe.
class Transport {
public:
    virtual ~Transport() = default;
    virtual const std::string& serverName() const = 0;
    // Whether the connection has broken; a broken transport is replaced on the next open.
    virtual bool broken() const = 0;
    virtual std::int32_t statusWaitMs() const = 0;

    virtual std::int32_t listAliases(std::vector<std::string>& names) = 0;
    virtual std::int32_t listTables(const std::string& alias, const std::string& pattern,
                                    bool withExtension, std::vector<std::string>& names) = 0;
    virtual std::int32_t openDatabase(const std::string& alias, std::uint32_t& database) = 0;
    virtual std::int32_t closeDatabase(std::uint32_t database) = 0;
    virtual std::int32_t openTable(std::uint32_t database, const std::string& table,
                                   ffserver::OpenMode mode, std::int32_t timeoutMs,
                                   std::uint32_t& cursor, ffserver::Dictionary& dictionary) = 0;
    virtual std::int32_t closeTable(std::uint32_t cursor) = 0;
    // `indexName`: the name listed at `indexNumber` ("" for index 0 or when none was listed).
    virtual std::int32_t startRebuild(std::uint32_t database, const std::string& table,
                                      std::int32_t indexNumber, const std::string& indexName,
                                      std::int32_t& task) = 0;
    virtual std::int32_t startPack(std::uint32_t database, const std::string& table,
                                   std::int32_t& task) = 0;
    virtual std::int32_t taskStatus(std::int32_t task, std::int32_t waitMs,
                                    ffserver::RebuildStatus& status) = 0;
    virtual std::int32_t listTasks(std::vector<ffserver::TaskInfo>& tasks) = 0;
    virtual std::int32_t cancelTask(std::int32_t task) = 0;
};

} // namespace ff
