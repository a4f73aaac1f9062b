// The engine's test seams.
#include "tests/ffserver/EngineSeams.h"

#include "ffserver/providers/BuiltInProviders.h"
#include "tests/storage/StorageWrapping.h"

namespace ffserver::test {

namespace {

// Forwards to the alias's real storage; fails the table listing when switched to.
class FaultyStorage final : public AliasStorage {
public:
    // Owns the wrapped storage but not the seams: the pointer handed in by options() carries no
    // ownership, so the seams have to outlive each storage made this way.
    FaultyStorage(std::unique_ptr<AliasStorage> inner, std::shared_ptr<EngineSeams> seams)
        : inner_(std::move(inner)), seams_(std::move(seams)) {}

    Status open(std::string& lockScope) override { return inner_->open(lockScope); }
    std::string tableExtension() const override { return inner_->tableExtension(); }
    Status listTables(std::vector<std::string>& names) override {
        // Asked anew at each listing, so setFaults also reaches storages of an engine that is
        // already running.
        if (const auto fault = seams_->listTablesFault(); fault != kOk)
            return fault;
        return inner_->listTables(names);
    }
    Status probeTable(const std::string& table, bool& writable) override {
        return inner_->probeTable(table, writable);
    }
    Status checkMayChange(const std::string& table) override {
        return inner_->checkMayChange(table);
    }
    Status readDictionary(const std::string& table, Dictionary& dictionary) override {
        return inner_->readDictionary(table, dictionary);
    }
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        const std::string& indexName, TaskProgress& progress) override {
        return inner_->rebuildIndex(table, indexNumber, indexName, progress);
    }
    Status pack(const std::string& table, TaskProgress& progress) override {
        return inner_->pack(table, progress);
    }
    std::int64_t tableSize(const std::string& table) override { return inner_->tableSize(table); }

private:
    std::unique_ptr<AliasStorage> inner_;
    std::shared_ptr<EngineSeams> seams_;
};

// Has no default case, so a compiler that warns about unhandled enumerators points out a kind
// added later; such a kind would be logged as "?".
const char* verb(RequestKind kind) {
    switch (kind) {
    case RequestKind::ConnectClient:
        return "connectClient";
    case RequestKind::ReleaseClient:
        return "releaseClient";
    case RequestKind::ListAliases:
        return "listAliases";
    case RequestKind::ListTables:
        return "listTables";
    case RequestKind::OpenDatabase:
        return "openDatabase";
    case RequestKind::CloseDatabase:
        return "closeDatabase";
    case RequestKind::OpenTable:
        return "openTable";
    case RequestKind::CloseTable:
        return "closeTable";
    case RequestKind::RebuildIndex:
        return "rebuildIndex";
    case RequestKind::Pack:
        return "pack";
    case RequestKind::TaskStatus:
        return "taskStatus";
    }
    return "?";
}

// Joins the verb, the name and the number with single spaces, leaving out what the kind does not
// carry: RebuildIndex with name Orders and number 2 gives "rebuildIndex Orders 2", while
// CloseTable gives just "closeTable".
std::string lineOf(const EngineRequest& request) {
    std::string line = verb(request.kind);
    const bool named =
        request.kind == RequestKind::ConnectClient || request.kind == RequestKind::ListTables ||
        request.kind == RequestKind::OpenDatabase || request.kind == RequestKind::OpenTable ||
        request.kind == RequestKind::Pack || request.kind == RequestKind::RebuildIndex;
    const bool numbered =
        request.kind == RequestKind::RebuildIndex || request.kind == RequestKind::TaskStatus;
    if (named)
        line.append(1, ' ').append(request.name);
    if (numbered)
        line.append(1, ' ').append(std::to_string(request.number));
    return line;
}

} // namespace

// Uses the aliasing constructor of shared_ptr with an empty owner, so the pointer refers to this
// object without a reference count, and dropping the last copy deletes nothing.
EngineOptions EngineSeams::options() {
    // The seams are owned by the test; the engine shares them without owning them.
    std::shared_ptr<EngineSeams> self(std::shared_ptr<EngineSeams>(), this);
    EngineOptions options;
    options.observer = self;
    options.providers =
        wrapStorages(builtInStorageProviders(),
                     [self](std::unique_ptr<AliasStorage> inner,
                            const AliasEntry&) -> std::unique_ptr<AliasStorage> {
                         return std::make_unique<FaultyStorage>(std::move(inner), self);
                     });
    return options;
}

// Replaces the whole set, so a switch left out of the new value is off again. The counts restart
// too, which makes "the k-th request" mean the k-th after this call.
void EngineSeams::setFaults(const FaultSwitches& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    statusQueries_ = 0;
    startRequests_ = 0;
}

// Hands out a copy made under the lock, so a test can walk through it while engine threads go on
// appending.
std::vector<std::string> EngineSeams::requests() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void EngineSeams::clearRequests() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// Logs the request before choosing an answer, so a request that is made to fail still appears in
// the log.
ResultCode EngineSeams::onRequest(const EngineRequest& request) {
    std::lock_guard lock(mutex_);
    lines_.push_back(lineOf(request));
    switch (request.kind) {
    case RequestKind::ListAliases:
        return faults_.failListAliasesCode;
    case RequestKind::RebuildIndex:
    case RequestKind::Pack:
        ++startRequests_;
        // Compares for equality, so exactly one request fails: with number 2 the first start
        // passes, the second gets the code and the third passes again. Rebuilds and packs share
        // this count.
        if (faults_.failStartRequestNumber > 0 && startRequests_ == faults_.failStartRequestNumber)
            return faults_.failStartRequestCode ? faults_.failStartRequestCode : kTaskFailed;
        return kOk;
    case RequestKind::TaskStatus:
        ++statusQueries_;
        if (faults_.failStatusQueryNumber > 0 && statusQueries_ == faults_.failStatusQueryNumber)
            return faults_.failStatusQueryCode ? faults_.failStatusQueryCode : kTaskFailed;
        return kOk;
    default:
        return kOk;
    }
}

// Copies the switch under the lock but waits after releasing it. The wait can last as long as the
// task, and every other callback here needs the same mutex.
void EngineSeams::onTaskStarted(TaskId, const std::function<void()>& waitUntilFinished) {
    bool wait = false;
    {
        std::lock_guard lock(mutex_);
        wait = faults_.finishTasksAtOnce;
    }
    if (wait)
        waitUntilFinished();
}

void EngineSeams::onTaskStatus(TaskId, RebuildStatus& status) {
    std::lock_guard lock(mutex_);
    // Runs before the hold below, while a finished task still has its flag set. With both switches
    // on, a running task therefore shows the chosen percentage and a finished one shows 50.
    if (faults_.reportPercentAbove100 > 0 && !status.finished)
        status.percentDone = faults_.reportPercentAbove100;
    if (faults_.holdTasksRunning && status.finished) {
        status.finished = 0;
        status.percentDone = 50;
    }
}

ResultCode EngineSeams::listTablesFault() const {
    std::lock_guard lock(mutex_);
    return faults_.failListTablesCode;
}

} // namespace ffserver::test
