// A seam through which a party outside the engine sees the requests it receives and may
// answer some of them itself. The shipped server installs none; tests install one to record
// requests and to cause faults that cannot be caused for real.
#pragma once

#include "ffserver/engine/Engine.h"

#include <functional>
#include <string>

namespace ffserver {

enum class RequestKind {
    ConnectClient,
    ReleaseClient,
    ListAliases,
    ListTables,
    OpenDatabase,
    CloseDatabase,
    OpenTable,
    CloseTable,
    RebuildIndex,
    Pack,
    TaskStatus,
};

// One request as it arrives, before anything in it has been checked. `name` is the alias,
// table or peer the request names (empty when it names none); `number` the index number or
// task id (0 when it has none). Both live only for the call.
struct EngineRequest {
    RequestKind kind;
    const std::string& name;
    std::int64_t number = 0;
};

// Called by the engine from the thread that serves the request; implementations must be
// thread-safe and must not call back into the engine from onRequest. None throws.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // Before the request is handled. A code other than kOk is answered in its place and the
    // request is not handled.
    virtual ResultCode onRequest(const EngineRequest& request) = 0;
    // A task was started; `waitUntilFinished` blocks until it has ended.
    virtual void onTaskStarted(TaskId task, const std::function<void()>& waitUntilFinished) = 0;
    // A task status is about to be answered; the observer may change it.
    virtual void onTaskStatus(TaskId task, RebuildStatus& status) = 0;
};

} // namespace ffserver
