// How a client's requests reach a server engine: in process, or over TCP. Private to ff/.
#pragma once

#include "wire/Dictionary.h"
#include "wire/Handles.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/SpaceFigures.h"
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

    virtual wire::ResultCode listAliases(std::vector<std::string>& names) = 0;
    virtual wire::ResultCode listTables(const std::string& alias, const std::string& pattern,
                                        bool withExtension, std::vector<std::string>& names) = 0;
    virtual wire::ResultCode openDatabase(const std::string& alias,
                                          wire::DatabaseHandle& database) = 0;
    virtual wire::ResultCode closeDatabase(wire::DatabaseHandle database) = 0;
    virtual wire::ResultCode openTable(wire::DatabaseHandle database, const std::string& table,
                                       wire::OpenMode mode, std::int32_t timeoutMs,
                                       wire::CursorHandle& cursor,
                                       wire::Dictionary& dictionary) = 0;
    virtual wire::ResultCode closeTable(wire::CursorHandle cursor) = 0;
    // `indexName`: the name listed at `indexNumber` ("" for index 0 or when none was listed).
    virtual wire::ResultCode startRebuild(wire::DatabaseHandle database, const std::string& table,
                                          std::int32_t indexNumber, const std::string& indexName,
                                          wire::TaskId& task) = 0;
    // `online`: keep the table readable and writable while it is packed.
    virtual wire::ResultCode startPack(wire::DatabaseHandle database, const std::string& table,
                                       bool online, wire::TaskId& task) = 0;
    // Starts a task that measures the table's space figures and changes nothing.
    virtual wire::ResultCode startCheck(wire::DatabaseHandle database, const std::string& table,
                                        wire::TaskId& task) = 0;
    // The figures of a finished check task.
    virtual wire::ResultCode taskFigures(wire::TaskId task, wire::TableSpace& space) = 0;
    virtual wire::ResultCode taskStatus(wire::TaskId task, std::int32_t waitMs,
                                        wire::RebuildStatus& status) = 0;
    virtual wire::ResultCode listTasks(std::vector<wire::TaskInfo>& tasks) = 0;
    virtual wire::ResultCode cancelTask(wire::TaskId task) = 0;
};

} // namespace ff
