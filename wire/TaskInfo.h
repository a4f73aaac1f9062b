// One line of the server's task list.
#pragma once

#include "wire/Handles.h"
#include "wire/RebuildStatus.h"
#include "wire/SpaceFigures.h"

#include <cstdint>
#include <string>

namespace wire {

// What the task list shows of one task: what it works on, when it began, how far it is.
struct TaskInfo {
    TaskId id = 0;
    std::string alias; // the alias the task's database was opened with
    std::string table;
    std::int32_t indexNumber = -1;  // -1 for a pack
    std::string indexName;          // "" for a pack and for index 0
    std::int64_t startedUnixMs = 0; // wall-clock start, milliseconds since 1970 (UTC)
    std::int64_t sizeBefore = -1;   // a pack's table size on disk in bytes; -1 when not known
    std::int64_t sizeAfter = -1;
    RebuildStatus status; // kind, rows, elapsed, percentage, finished and result
    std::string reason;   // why a finished task failed: what it concerns and the database's word
    bool online = false;  // a pack that kept the table readable and writable while it ran
    // A pack's longest exclusive hold of the table in milliseconds; -1 when not known.
    std::int64_t lockHeldMs = -1;
    // The figure of what the task worked on (a pack or index 0: the table; index N: that
    // index) before it began and after it ended; sizeBytes -1 when it could not be measured.
    SpaceFigure spaceBefore;
    SpaceFigure spaceAfter;
};

} // namespace wire
