// What tests install into a real engine to watch it and to cause faults that cannot be
// caused for real: a request log, and switches that make chosen requests fail.
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/EngineObserver.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ffserver::test {

// All zero means no fault.
struct FaultSwitches {
    int failStatusQueryNumber = 0;      // the k-th status query (1-based, engine-wide) fails...
    ResultCode failStatusQueryCode = 0; // ...with this code (0: kTaskFailed)
    int failStartRequestNumber = 0;     // the k-th rebuild/pack start request fails...
    ResultCode failStartRequestCode = 0;
    int reportPercentAbove100 = 0;      // when > 0, running tasks report this percentage
    bool finishTasksAtOnce = false;     // tasks are finished before their start is answered
    ResultCode failListAliasesCode = 0; // when non-zero, the alias listing answers this code
    ResultCode failListTablesCode = 0;  // when non-zero, every alias's storage lists this code
    bool holdTasksRunning = false;      // finished tasks are reported running at 50 %, so that a
                                        // run goes on, until switches without it are set
};

// Records every request as one line ("listAliases", "openDatabase Demo", "rebuildIndex
// Orders 2", "pack Orders", "taskStatus 7", ...) and applies the fault switches. Thread-safe.
// Install it with options(); it must outlive every engine made with those options.
class EngineSeams final : public EngineObserver {
public:
    // Engine options with this observer and every alias's usual storage wrapped so that
    // the switches reach it.
    EngineOptions options();

    void setFaults(const FaultSwitches& faults); // also restarts the request counts
    std::vector<std::string> requests() const;
    void clearRequests();

    ResultCode onRequest(const EngineRequest& request) override;
    void onTaskStarted(TaskId task, const std::function<void()>& waitUntilFinished) override;
    void onTaskStatus(TaskId task, RebuildStatus& status) override;

    // The listing fault for the storage wrapper; kOk when none is set.
    ResultCode listTablesFault() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    FaultSwitches faults_;
    int statusQueries_ = 0;
    int startRequests_ = 0;
};

} // namespace ffserver::test
