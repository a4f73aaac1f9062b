// The client connections' test seams: a forwarding transport that logs and injects faults.
#include "tests/support/TransportSeams.h"

#include "ff/AnswerReason.h"
#include "ff/TransportWrapper.h"

#include <chrono>
#include <mutex>

namespace testing_support {

using wire::ResultCode;

// Joins the seams object to the transports it wraps: each holds a shared_ptr to this one State, so
// a wrapped connection can outlive the seams and still log. A request first goes through record(),
// then, for rebuild and pack starts and status queries, through a counter that may name a fault,
// and only then to the real transport. The mutex guards the log, the switches and both counts, and
// is not held while the real transport works.
struct TransportSeams::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    FaultSwitches faults;
    int statusQueries = 0;
    int startRequests = 0;

    // Logs one request and gives the switches in force for it.
    FaultSwitches record(std::string line) {
        // The line is logged and the switches are copied under one lock, so a setFaults() from
        // another thread cannot change this copy halfway through a request.
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        return faults;
    }
    // Counts a start request; the code it is to fail with, or kOk.
    ResultCode countStart() {
        std::lock_guard lock(mutex);
        ++startRequests;
        // Equality makes the fault strike once: with failStartRequestNumber 2 the first start
        // passes, the second fails and the third passes again. Rebuilds and packs share this
        // count, so a rebuild followed by a pack makes the pack number 2.
        if (faults.failStartRequestNumber > 0 && startRequests == faults.failStartRequestNumber)
            return faults.failStartRequestCode ? faults.failStartRequestCode : wire::kTaskFailed;
        return wire::kOk;
    }
    // Counts a status query; the code it is to fail with, or kOk.
    ResultCode countStatusQuery() {
        std::lock_guard lock(mutex);
        ++statusQueries;
        if (faults.failStatusQueryNumber > 0 && statusQueries == faults.failStatusQueryNumber)
            return faults.failStatusQueryCode ? faults.failStatusQueryCode : wire::kTaskFailed;
        return wire::kOk;
    }
};

namespace {

// An answer the seams give in the server's place, remembered as a transport remembers the
// server's own.
ResultCode answer(ResultCode code, std::string reason = {}) {
    // Codes made up here are remembered as well as returned, so that a caller asking for the last
    // answer's reason does not get the one of an earlier request.
    ff::RememberAnswer(code, std::move(reason));
    return code;
}

// Forwards every request to the connection it wraps, after logging it and applying the
// switches.
class SeamTransport final : public ff::Transport {
public:
    SeamTransport(std::unique_ptr<ff::Transport> inner,
                  std::shared_ptr<TransportSeams::State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    const std::string& serverName() const override { return inner_->serverName(); }
    bool broken() const override { return inner_->broken(); }
    std::int32_t statusWaitMs() const override { return inner_->statusWaitMs(); }

    ResultCode listAliases(std::vector<std::string>& names) override {
        const FaultSwitches faults = state_->record("listAliases");
        // This fault is answered without asking the real transport, unlike the one in listTables,
        // which needs the real answer first to know whether the alias exists.
        if (faults.failListAliasesCode != wire::kOk) {
            names.clear();
            return answer(faults.failListAliasesCode);
        }
        return inner_->listAliases(names);
    }
    ResultCode listTables(const std::string& alias, const std::string& pattern, bool withExtension,
                          std::vector<std::string>& names) override {
        const FaultSwitches faults = state_->record("listTables " + alias);
        const ResultCode rc = inner_->listTables(alias, pattern, withExtension, names);
        // As a storage that cannot list fails: only for an alias that exists.
        if (rc != wire::kOk || faults.failListTablesCode == wire::kOk)
            return rc;
        names.clear();
        return answer(faults.failListTablesCode, "alias " + alias);
    }
    ResultCode openDatabase(const std::string& alias, wire::DatabaseHandle& database) override {
        state_->record("openDatabase " + alias);
        return inner_->openDatabase(alias, database);
    }
    ResultCode closeDatabase(wire::DatabaseHandle database) override {
        state_->record("closeDatabase");
        return inner_->closeDatabase(database);
    }
    ResultCode openTable(wire::DatabaseHandle database, const std::string& table,
                         wire::OpenMode mode, std::int32_t timeoutMs, wire::CursorHandle& cursor,
                         wire::Dictionary& dictionary) override {
        state_->record("openTable " + table);
        return inner_->openTable(database, table, mode, timeoutMs, cursor, dictionary);
    }
    ResultCode closeTable(wire::CursorHandle cursor) override {
        state_->record("closeTable");
        return inner_->closeTable(cursor);
    }
    ResultCode startRebuild(wire::DatabaseHandle database, const std::string& table,
                            std::int32_t indexNumber, const std::string& indexName,
                            wire::TaskId& task) override {
        const FaultSwitches faults =
            state_->record("rebuildIndex " + table + " " + std::to_string(indexNumber));
        // The request is already in the log at this point, so a start that fails by a switch still
        // shows up in requests(). The real transport does not see it, no task comes to exist, and
        // -1 stands in for its id.
        if (const ResultCode fault = state_->countStart(); fault != wire::kOk) {
            task = -1;
            return answer(fault);
        }
        const ResultCode rc = inner_->startRebuild(database, table, indexNumber, indexName, task);
        return started(rc, task, faults);
    }
    ResultCode startPack(wire::DatabaseHandle database, const std::string& table, bool online,
                         wire::TaskId& task) override {
        const FaultSwitches faults = state_->record("pack " + table);
        if (const ResultCode fault = state_->countStart(); fault != wire::kOk) {
            task = -1;
            return answer(fault);
        }
        const ResultCode rc = inner_->startPack(database, table, online, task);
        return started(rc, task, faults);
    }
    ResultCode startCheck(wire::DatabaseHandle database, const std::string& table,
                          wire::TaskId& task) override {
        // A check is logged only: it does not advance the start count, and finishTasksAtOnce does
        // not wait for it.
        state_->record("check " + table);
        return inner_->startCheck(database, table, task);
    }
    ResultCode taskFigures(wire::TaskId task, wire::TableSpace& space) override {
        state_->record("taskFigures " + std::to_string(task));
        return inner_->taskFigures(task, space);
    }
    ResultCode taskStatus(wire::TaskId task, std::int32_t waitMs,
                          wire::RebuildStatus& status) override {
        const FaultSwitches faults = state_->record("taskStatus " + std::to_string(task));
        // A query that fails by a switch returns at once, without spending waitMs, and with a
        // blank status in place of whatever the caller passed in.
        if (const ResultCode fault = state_->countStatusQuery(); fault != wire::kOk) {
            status = wire::RebuildStatus{};
            return answer(fault);
        }
        ResultCode rc = inner_->taskStatus(task, waitMs, status);
        // Even a task that ended in an error is reported as running with kOk, since the real code
        // is replaced too. This comes before the percent switch so that a held task counts as
        // unfinished there: with reportPercentAbove100 at 150, the 50 set here becomes 150.
        if (faults.holdTasksRunning && status.finished) {
            status.finished = 0;
            status.percentDone = 50;
            rc = answer(wire::kOk);
        }
        if (faults.reportPercentAbove100 > 0 && !status.finished)
            status.percentDone = faults.reportPercentAbove100;
        return rc;
    }
    ResultCode listTasks(std::vector<wire::TaskInfo>& tasks) override {
        // No switch alters this listing, not even holdTasksRunning.
        state_->record("listTasks");
        return inner_->listTasks(tasks);
    }
    ResultCode cancelTask(wire::TaskId task) override {
        state_->record("cancelTask " + std::to_string(task));
        return inner_->cancelTask(task);
    }

private:
    // A start's answer; with finishTasksAtOnce, given only once the task has ended.
    ResultCode started(ResultCode rc, wire::TaskId task, const FaultSwitches& faults) {
        if (rc != wire::kOk || !faults.finishTasksAtOnce)
            return rc;
        // The task's own end is waited for, with a deadline far beyond any fixture task's run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        wire::RebuildStatus status;
        // The queries go straight to inner_, so they are neither logged nor counted:
        // failStatusQueryNumber 1 still hits the client's own first query. A failed query or the
        // deadline ends the wait, and the start is answered as successful all the same.
        while (std::chrono::steady_clock::now() < deadline &&
               inner_->taskStatus(task, 1000, status) == wire::kOk && !status.finished) {
        }
        // The status queries above may have left their own answer as the last one remembered, so
        // the start's is put back.
        return answer(rc);
    }

    std::unique_ptr<ff::Transport> inner_;
    std::shared_ptr<TransportSeams::State> state_;
};

} // namespace

TransportSeams::TransportSeams() : state_(std::make_shared<State>()) {
    // The lambda captures the shared state and not `this`, so it does not depend on the seams
    // object's lifetime. The earlier wrapper is kept for the destructor and is not called
    // meanwhile.
    previous_ = ff::SetTransportWrapper(
        [state = state_](ff::TransportKind kind,
                         std::unique_ptr<ff::Transport> inner) -> std::unique_ptr<ff::Transport> {
            if (kind != ff::TransportKind::Embedded)
                return inner;
            return std::make_unique<SeamTransport>(std::move(inner), state);
        });
}

TransportSeams::~TransportSeams() {
    ff::SetTransportWrapper(std::move(previous_));
}

std::unique_ptr<ff::Transport> TransportSeams::wrap(std::unique_ptr<ff::Transport> inner) {
    // The kind of transport is not looked at here, so a TCP one passed in by a test is logged and
    // faulted too.
    return std::make_unique<SeamTransport>(std::move(inner), state_);
}

void TransportSeams::setFaults(const FaultSwitches& faults) {
    std::lock_guard lock(state_->mutex);
    // Switches and counts change under one lock, so the k-th request is counted from this call on.
    // The logged lines stay until clearRequests(), which in turn leaves the counts alone.
    state_->faults = faults;
    state_->statusQueries = 0;
    state_->startRequests = 0;
}

std::vector<std::string> TransportSeams::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

void TransportSeams::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

} // namespace testing_support
