// The client connections' test seams: a forwarding transport that logs and injects faults.
#include "tests/support/TransportSeams.h"

#include "ff/AnswerReason.h"
#include "ff/TransportWrapper.h"

#include <chrono>
#include <mutex>

namespace testing_support {

using ffserver::ResultCode;

struct TransportSeams::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    FaultSwitches faults;
    int statusQueries = 0;
    int startRequests = 0;

    // Logs one request and gives the switches in force for it.
    FaultSwitches record(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        return faults;
    }
    // Counts a start request; the code it is to fail with, or kOk.
    ResultCode countStart() {
        std::lock_guard lock(mutex);
        ++startRequests;
        if (faults.failStartRequestNumber > 0 && startRequests == faults.failStartRequestNumber)
            return faults.failStartRequestCode ? faults.failStartRequestCode
                                               : ffserver::kTaskFailed;
        return ffserver::kOk;
    }
    // Counts a status query; the code it is to fail with, or kOk.
    ResultCode countStatusQuery() {
        std::lock_guard lock(mutex);
        ++statusQueries;
        if (faults.failStatusQueryNumber > 0 && statusQueries == faults.failStatusQueryNumber)
            return faults.failStatusQueryCode ? faults.failStatusQueryCode : ffserver::kTaskFailed;
        return ffserver::kOk;
    }
};

namespace {

// An answer the seams give in the server's place, remembered as a transport remembers the
// server's own.
std::int32_t answer(ResultCode code, std::string reason = {}) {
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

    std::int32_t listAliases(std::vector<std::string>& names) override {
        const FaultSwitches faults = state_->record("listAliases");
        if (faults.failListAliasesCode != ffserver::kOk) {
            names.clear();
            return answer(faults.failListAliasesCode);
        }
        return inner_->listAliases(names);
    }
    std::int32_t listTables(const std::string& alias, const std::string& pattern,
                            bool withExtension, std::vector<std::string>& names) override {
        const FaultSwitches faults = state_->record("listTables " + alias);
        const std::int32_t rc = inner_->listTables(alias, pattern, withExtension, names);
        // As a storage that cannot list fails: only for an alias that exists.
        if (rc != ffserver::kOk || faults.failListTablesCode == ffserver::kOk)
            return rc;
        names.clear();
        return answer(faults.failListTablesCode, "alias " + alias);
    }
    std::int32_t openDatabase(const std::string& alias, std::uint32_t& database) override {
        state_->record("openDatabase " + alias);
        return inner_->openDatabase(alias, database);
    }
    std::int32_t closeDatabase(std::uint32_t database) override {
        state_->record("closeDatabase");
        return inner_->closeDatabase(database);
    }
    std::int32_t openTable(std::uint32_t database, const std::string& table,
                           ffserver::OpenMode mode, std::int32_t timeoutMs, std::uint32_t& cursor,
                           ffserver::Dictionary& dictionary) override {
        state_->record("openTable " + table);
        return inner_->openTable(database, table, mode, timeoutMs, cursor, dictionary);
    }
    std::int32_t closeTable(std::uint32_t cursor) override {
        state_->record("closeTable");
        return inner_->closeTable(cursor);
    }
    std::int32_t startRebuild(std::uint32_t database, const std::string& table,
                              std::int32_t indexNumber, const std::string& indexName,
                              std::int32_t& task) override {
        const FaultSwitches faults =
            state_->record("rebuildIndex " + table + " " + std::to_string(indexNumber));
        if (const ResultCode fault = state_->countStart(); fault != ffserver::kOk) {
            task = -1;
            return answer(fault);
        }
        const std::int32_t rc = inner_->startRebuild(database, table, indexNumber, indexName, task);
        return started(rc, task, faults);
    }
    std::int32_t startPack(std::uint32_t database, const std::string& table,
                           std::int32_t& task) override {
        const FaultSwitches faults = state_->record("pack " + table);
        if (const ResultCode fault = state_->countStart(); fault != ffserver::kOk) {
            task = -1;
            return answer(fault);
        }
        const std::int32_t rc = inner_->startPack(database, table, task);
        return started(rc, task, faults);
    }
    std::int32_t taskStatus(std::int32_t task, std::int32_t waitMs,
                            ffserver::RebuildStatus& status) override {
        const FaultSwitches faults = state_->record("taskStatus " + std::to_string(task));
        if (const ResultCode fault = state_->countStatusQuery(); fault != ffserver::kOk) {
            status = ffserver::RebuildStatus{};
            return answer(fault);
        }
        std::int32_t rc = inner_->taskStatus(task, waitMs, status);
        if (faults.holdTasksRunning && status.finished) {
            status.finished = 0;
            status.percentDone = 50;
            rc = answer(ffserver::kOk);
        }
        if (faults.reportPercentAbove100 > 0 && !status.finished)
            status.percentDone = faults.reportPercentAbove100;
        return rc;
    }
    std::int32_t listTasks(std::vector<ffserver::TaskInfo>& tasks) override {
        state_->record("listTasks");
        return inner_->listTasks(tasks);
    }
    std::int32_t cancelTask(std::int32_t task) override {
        state_->record("cancelTask " + std::to_string(task));
        return inner_->cancelTask(task);
    }

private:
    // A start's answer; with finishTasksAtOnce, given only once the task has ended.
    std::int32_t started(std::int32_t rc, std::int32_t task, const FaultSwitches& faults) {
        if (rc != ffserver::kOk || !faults.finishTasksAtOnce)
            return rc;
        // The task's own end is waited for, with a deadline far beyond any fixture task's run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        ffserver::RebuildStatus status;
        while (std::chrono::steady_clock::now() < deadline &&
               inner_->taskStatus(task, 1000, status) == ffserver::kOk && !status.finished) {
        }
        return answer(rc);
    }

    std::unique_ptr<ff::Transport> inner_;
    std::shared_ptr<TransportSeams::State> state_;
};

} // namespace

TransportSeams::TransportSeams() : state_(std::make_shared<State>()) {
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
    return std::make_unique<SeamTransport>(std::move(inner), state_);
}

void TransportSeams::setFaults(const FaultSwitches& faults) {
    std::lock_guard lock(state_->mutex);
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
