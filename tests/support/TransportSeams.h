// What tests install around the client's connections to the embedded engine to watch the
// requests and to cause faults that cannot be caused for real: a request log, and switches
// that make chosen requests fail or answer otherwise.
#pragma once

#include "ff/Transport.h"
#include "ff/TransportWrapper.h"
#include "wire/ResultCodes.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// All zero means no fault.
struct FaultSwitches {
    int failStatusQueryNumber = 0;            // the k-th status query (1-based) fails...
    wire::ResultCode failStatusQueryCode = 0; // ...with this code (0: kTaskFailed)
    int failStartRequestNumber = 0;           // the k-th rebuild/pack start request fails...
    wire::ResultCode failStartRequestCode = 0;
    int reportPercentAbove100 = 0;            // when > 0, running tasks (held ones too) report it
    bool finishTasksAtOnce = false;           // tasks are finished before their start is answered
    wire::ResultCode failListAliasesCode = 0; // when non-zero, the alias listing answers it
    wire::ResultCode failListTablesCode = 0;  // when non-zero, every table listing of an
                                              // existing alias answers it
    bool holdTasksRunning = false; // finished tasks are reported running (at 50 % unless said
                                   // above), so that a run goes on, until switches without it
                                   // are set
};

// While it lives, every embedded connection a client of this process opens goes through it
// (connections over TCP do not): it records every request as one line ("listAliases",
// "openDatabase Demo", "rebuildIndex Orders 2", "pack Orders", "taskStatus 7", ...) and applies
// the fault switches. Counts and switches are shared by all those connections. Thread-safe.
// Only one may live at a time; its destructor puts back the wrapper that was there before.
class TransportSeams {
public:
    TransportSeams();
    ~TransportSeams();
    TransportSeams(const TransportSeams&) = delete;
    TransportSeams& operator=(const TransportSeams&) = delete;

    // Puts these seams around one transport the test made itself; the result owns `inner`
    // and may outlive the seams.
    std::unique_ptr<ff::Transport> wrap(std::unique_ptr<ff::Transport> inner);

    void setFaults(const FaultSwitches& faults); // also restarts the request counts
    std::vector<std::string> requests() const;
    void clearRequests();

    struct State; // shared with every connection it wraps

private:
    std::shared_ptr<State> state_;
    ff::TransportWrapper previous_;
};

} // namespace testing_support
