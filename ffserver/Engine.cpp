// The engine: clients, their databases and tables, and the tasks, over one storage.
#include "ffserver/Engine.h"

#include "ffserver/RequestLog.h"
#include "ffserver/SqliteStorage.h"
#include "ffserver/TableLocks.h"
#include "ffserver/TableName.h"
#include "ffserver/TaskJson.h"
#include "ffserver/TaskRegistry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// A status request waits at most this long, whatever the client asks: a poll that sleeps
// longer would only hold a server thread.
constexpr std::int32_t kMaxStatusWaitMs = 5000;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char may hold for bytes above 127.
std::string lowered(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

// clientsMutex guards clients and nextClient; faultMutex guards the switches and both counters. No
// method here holds the two together, and table locks are waited for with neither held, so one
// slow open does not stall the other clients.
struct Engine::Impl {
    // Carries the lock's key and kind, so the lock can be released after the database entry is
    // gone.
    struct Cursor {
        DatabaseHandle database;
        std::string lockKey;
        TableLocks::Kind lockKind;
    };
    // Handles count up from 1 for each client and are not reused. Two clients can both hold
    // database 1, so a handle means something only together with its client id. databases and
    // aliasNames must gain and lose their entries together.
    struct Client {
        std::map<DatabaseHandle, fs::path> databases; // handle -> alias directory
        std::map<CursorHandle, Cursor> cursors;
        DatabaseHandle nextDatabase = 1;
        CursorHandle nextCursor = 1;
        // handle -> the alias it was opened with, for the task list
        std::map<DatabaseHandle, std::string> aliasNames;
    };

    // Reads config.taskKeepMs, not c.taskKeepMs, as c has been moved from by then. This relies on
    // config being declared before tasks.
    explicit Impl(ServerConfig c) : config(std::move(c)), tasks(config.taskKeepMs) {}

    ServerConfig config;
    std::unique_ptr<Storage> storage = std::make_unique<SqliteStorage>();
    TableLocks locks;
    RequestLog log;

    std::mutex clientsMutex;
    std::map<ClientId, Client> clients;
    ClientId nextClient = 1;

    std::mutex faultMutex;
    FaultSwitches faults;
    // Both counters start again at 0 with each setFaultSwitches, so the request numbers in the
    // switches count from 1 after that call.
    int statusQueries = 0;
    int startRequests = 0;

    // Declared last: destroyed first, so running tasks stop while locks and storage live.
    TaskRegistry tasks;

    // The code a listing must answer under the test switches; kOk when none is set.
    ResultCode listingFault(ResultCode FaultSwitches::*code) {
        // The pointer to member lets one function serve every listing switch, each read under the
        // lock.
        std::lock_guard lock(faultMutex);
        return faults.*code;
    }

    // The alias directory of an open database, or an error code.
    ResultCode databaseDirectory(ClientId client, DatabaseHandle database, fs::path& directory) {
        std::lock_guard lock(clientsMutex);
        const auto c = clients.find(client);
        if (c == clients.end())
            return kInvalidHandle;
        const auto d = c->second.databases.find(database);
        if (d == c->second.databases.end())
            return kInvalidHandle;
        // Copied out under the lock, so the caller can go on using the path even if the database
        // is closed meanwhile.
        directory = d->second;
        return kOk;
    }

    // Works on the text alone and does not touch the disk. Equal keys for equal tables rest on
    // openDatabase having stored a canonical directory: "/data/a" and "orders" give
    // "/data/a/orders". The case of the table name is kept.
    static std::string lockKey(const TableRef& table) {
        return (table.directory / table.name).lexically_normal().string();
    }

    // The alias an open database was opened with; "" when unknown.
    std::string aliasName(ClientId client, DatabaseHandle database) {
        // Takes the lock anew, apart from databaseDirectory. A database closed between the two
        // calls gives an empty name, not an error.
        std::lock_guard lock(clientsMutex);
        const auto c = clients.find(client);
        if (c == clients.end())
            return {};
        const auto a = c->second.aliasNames.find(database);
        return a == c->second.aliasNames.end() ? std::string() : a->second;
    }

    // A table file's size in bytes; -1 when it is not one file (or is gone).
    std::int64_t tableFileSize(const TableRef& ref) const {
        std::error_code error;
        const auto size =
            fs::file_size(ref.directory / (ref.name + storage->tableExtension()), error);
        return error ? -1 : static_cast<std::int64_t>(size);
    }

    // A task's exclusive lock, waited for in short slices so that a cancel need not wait out
    // the whole task wait.
    ResultCode acquireForTask(const Task& task, const std::string& key, std::int32_t waitMs) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // With waitMs 250 the slices are about 100, 100 and 50 ms. The lower bound of 0 covers
            // a deadline already passed, so even waitMs 0 tries the lock once.
            const auto slice = static_cast<std::int32_t>(std::clamp<long long>(left, 0, 100));
            const auto rc = locks.acquire(key, TableLocks::Kind::Exclusive, slice);
            // Only kTableLocked leads to another try; any other code goes straight back. A lock
            // won just as a cancel arrives is still returned as kOk, so the caller must ask
            // stopRequested again before it works.
            if (rc != kTableLocked || task.stopRequested() || left <= slice)
                return rc;
        }
    }

    ResultCode startTask(ClientId client, DatabaseHandle database, const std::string& table,
                         TaskKind kind, std::int32_t indexNumber, TaskId& id);
};

Engine::Engine(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Both are shut down while all members of Impl still exist, because the work of a running task
// uses the locks, the storage and the configuration.
Engine::~Engine() {
    impl_->locks.shutdown();
    impl_->tasks.shutdown();
}

const ServerConfig& Engine::config() const {
    return impl_->config;
}

ClientId Engine::connectClient(const std::string& peerDescription) {
    impl_->log.add("connectClient " + peerDescription);
    std::lock_guard lock(impl_->clientsMutex);
    const ClientId id = impl_->nextClient++;
    // The lookup itself creates the empty record. Without it, every later call with this id would
    // get kInvalidHandle.
    impl_->clients[id];
    return id;
}

// An unknown or already released client is ignored. Tasks the client started are not stopped here.
void Engine::releaseClient(ClientId client) {
    impl_->log.add("releaseClient");
    Impl::Client gone;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto it = impl_->clients.find(client);
        if (it == impl_->clients.end())
            return;
        // The record is moved out so that the locks can be released after clientsMutex is free. An
        // openTable still waiting for this client finds the record gone and gives its own lock
        // back.
        gone = std::move(it->second);
        impl_->clients.erase(it);
    }
    for (const auto& [handle, cursor] : gone.cursors)
        impl_->locks.release(cursor.lockKey, cursor.lockKind);
}

ResultCode Engine::listAliases(std::vector<std::string>& names) const {
    impl_->log.add("listAliases");
    // Cleared first, so that a failure leaves an empty list and not an earlier one.
    names.clear();
    if (const auto fault = impl_->listingFault(&FaultSwitches::failListAliasesCode); fault != kOk)
        return fault;
    for (const auto& alias : impl_->config.aliases)
        names.push_back(alias.name);
    return kOk;
}

ResultCode Engine::listTables(const std::string& alias, const std::string& pattern,
                              bool withExtension, std::vector<std::string>& names) const {
    impl_->log.add("listTables " + alias);
    names.clear();
    if (const auto fault = impl_->listingFault(&FaultSwitches::failListTablesCode); fault != kOk)
        return fault;
    const AliasEntry* entry = impl_->config.findAlias(alias);
    if (!entry)
        return kNoSuchAlias;
    std::vector<std::string> found;
    if (const auto rc = impl_->storage->listTables(entry->directory, found); rc != kOk)
        return rc;
    // "*" and the empty pattern thus give the same listing.
    const std::string effective = pattern == "*" ? "" : pattern;
    found.erase(std::remove_if(
                    found.begin(), found.end(),
                    [&](const std::string& name) { return !matchesTablePattern(name, effective); }),
                found.end());
    // By name ignoring case; names equal but for case are ordered by their bytes.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        // "b", "a" and "A" come out as "A", "a", "b". The second comparison gives names that
        // differ only in case a fixed order, which std::sort alone would not promise.
        const auto la = lowered(a), lb = lowered(b);
        return la != lb ? la < lb : a < b;
    });
    const std::string extension = impl_->storage->tableExtension();
    // The extension is added last, so neither the pattern nor the order takes it into account.
    for (auto& name : found)
        names.push_back(withExtension ? name + extension : name);
    return kOk;
}

ResultCode Engine::openDatabase(ClientId client, const std::string& alias,
                                DatabaseHandle& database) {
    impl_->log.add("openDatabase " + alias);
    const AliasEntry* entry = impl_->config.findAlias(alias);
    if (!entry)
        return kNoSuchAlias;
    std::error_code error;
    // The disk is asked before clientsMutex is taken, so a slow file system holds up only this
    // caller. canonical alone would not do, as it accepts a plain file.
    if (!fs::is_directory(entry->directory, error))
        return kIoError;
    // One spelling per directory, so that two aliases of one folder share their table locks.
    fs::path directory = fs::canonical(entry->directory, error);
    if (error)
        return kIoError;
    std::lock_guard lock(impl_->clientsMutex);
    const auto c = impl_->clients.find(client);
    if (c == impl_->clients.end())
        return kInvalidHandle;
    // A number is used up only once the client is known to exist; on every failure the caller's
    // handle stays as it was.
    database = c->second.nextDatabase++;
    c->second.databases.emplace(database, std::move(directory));
    c->second.aliasNames.emplace(database, entry->name);
    return kOk;
}

ResultCode Engine::closeDatabase(ClientId client, DatabaseHandle database) {
    impl_->log.add("closeDatabase");
    std::vector<Impl::Cursor> released;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
        // erase returns 0 for a handle that is unknown or already closed, so closing twice gives
        // kInvalidHandle the second time.
        if (c == impl_->clients.end() || c->second.databases.erase(database) == 0)
            return kInvalidHandle;
        c->second.aliasNames.erase(database);
        // Tables opened through a database close with it.
        auto& cursors = c->second.cursors;
        // erase returns the next element, so the iterator is advanced only when nothing was
        // removed.
        for (auto it = cursors.begin(); it != cursors.end();) {
            if (it->second.database == database) {
                released.push_back(it->second);
                it = cursors.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& cursor : released)
        impl_->locks.release(cursor.lockKey, cursor.lockKind);
    return kOk;
}

// The name is checked before it becomes part of a path. Once the lock is held, every way out
// either stores it in a cursor or releases it. cursor and dictionary are written only on success.
ResultCode Engine::openTable(ClientId client, DatabaseHandle database, const std::string& table,
                             OpenMode mode, std::int32_t timeoutMs, CursorHandle& cursor,
                             Dictionary& dictionary) {
    impl_->log.add("openTable " + table);
    if (const auto rc = validateTableName(table); rc != kOk)
        return rc;
    fs::path directory;
    if (const auto rc = impl_->databaseDirectory(client, database, directory); rc != kOk)
        return rc;
    const TableRef ref{directory, table};
    bool writable = false;
    if (const auto rc = impl_->storage->probeTable(ref, writable); rc != kOk)
        return rc;
    if (mode != OpenMode::ReadOnly && !writable)
        return kTableReadOnly;
    // Every mode but Exclusive takes a shared lock, so writers that did not ask for exclusive use
    // can have the table open together.
    const auto kind =
        mode == OpenMode::Exclusive ? TableLocks::Kind::Exclusive : TableLocks::Kind::Shared;
    const std::string key = Impl::lockKey(ref);
    // May block for as long as timeoutMs allows, which is why what was looked up before must be
    // checked again afterwards.
    if (const auto rc = impl_->locks.acquire(key, kind, timeoutMs); rc != kOk)
        return rc;
    Dictionary result;
    // Read only under the lock, because a task holding the table exclusively may have changed it
    // while this call waited.
    if (const auto rc = impl_->storage->readDictionary(ref, result); rc != kOk) {
        impl_->locks.release(key, kind);
        return rc;
    }
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
        // Both must still exist. A cursor stored for a closed database would be missed by
        // closeDatabase, which has already run, and would keep its lock.
        if (c != impl_->clients.end() && c->second.databases.count(database)) {
            cursor = c->second.nextCursor++;
            c->second.cursors.emplace(cursor, Impl::Cursor{database, key, kind});
            dictionary = std::move(result);
            return kOk;
        }
    }
    // The client or its database went while we waited.
    impl_->locks.release(key, kind);
    return kInvalidHandle;
}

ResultCode Engine::closeTable(ClientId client, CursorHandle cursor) {
    impl_->log.add("closeTable");
    Impl::Cursor closed;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
        if (c == impl_->clients.end())
            return kInvalidHandle;
        const auto it = c->second.cursors.find(cursor);
        if (it == c->second.cursors.end())
            return kInvalidHandle;
        // Copied before the erase, since the key and kind are needed for the release once the
        // mutex is free.
        closed = it->second;
        c->second.cursors.erase(it);
    }
    impl_->locks.release(closed.lockKey, closed.lockKind);
    return kOk;
}

// Checks all it can before a task exists, so that the caller gets these errors directly. The table
// lock is taken later, inside the task, so a busy table does not fail the start.
ResultCode Engine::Impl::startTask(ClientId client, DatabaseHandle database,
                                   const std::string& table, TaskKind kind,
                                   std::int32_t indexNumber, TaskId& id) {
    // Stays -1 on every failure, as the real id is set only at the end.
    id = -1;
    bool finishAtOnce = false;
    {
        std::lock_guard lock(faultMutex);
        ++startRequests;
        // The count goes up before any check, so refused requests count too. With
        // failStartRequestNumber 2, the first goes on, the second fails and the third goes on.
        // Number 0 turns the switch off, and a code of 0 falls back to kTaskFailed.
        if (faults.failStartRequestNumber > 0 && startRequests == faults.failStartRequestNumber)
            return faults.failStartRequestCode ? faults.failStartRequestCode : kTaskFailed;
        finishAtOnce = faults.finishTasksAtOnce;
    }
    if (const auto rc = validateTableName(table); rc != kOk)
        return rc;
    fs::path directory;
    if (const auto rc = databaseDirectory(client, database, directory); rc != kOk)
        return rc;
    const TableRef ref{directory, table};
    bool writable = false;
    if (const auto rc = storage->probeTable(ref, writable); rc != kOk)
        return rc;
    if (!writable)
        return kTableReadOnly;
    TaskInfo label;
    label.alias = aliasName(client, database);
    label.table = table;
    label.indexNumber = indexNumber;
    if (kind == TaskKind::RebuildIndex) {
        // A wrong number is the caller's mistake: say so now rather than through the task.
        Dictionary dictionary;
        if (const auto rc = storage->readDictionary(ref, dictionary); rc != kOk)
            return rc;
        // With three indexes, 0 to 2 are valid and 3 gives kNoSuchIndex. A table without indexes
        // refuses even 0.
        if (indexNumber < 0 || static_cast<std::size_t>(indexNumber) >= dictionary.indexes.size())
            return kNoSuchIndex;
        label.indexName = dictionary.indexes[static_cast<std::size_t>(indexNumber)].name;
        // The task list names index 0 as the client does.
        if (indexNumber == 0 && label.indexName.empty())
            label.indexName = "Sequential Access Index";
    }
    const std::string key = lockKey(ref);
    const std::int32_t waitMs = config.taskWaitMs;
    std::shared_ptr<Task> task;
    // Everything but this is captured by value, because the work can outlast this call and its
    // locals. Impl itself outlives the work, as the tasks are shut down first.
    const auto work = [this, ref, key, kind, indexNumber, waitMs](Task& self) {
        if (const auto rc = acquireForTask(self, key, waitMs); rc != kOk)
            return rc;
        // Released however the work ends: a throw (no thread for the pack's size watcher,
        // no memory) must not leave the table locked until the server restarts.
        struct Release {
            TableLocks& locks;
            const std::string& key;
            ~Release() { locks.release(key, TableLocks::Kind::Exclusive); }
        } release{locks, key};
        // Cancelled while it waited for the table: nothing was touched.
        if (self.stopRequested())
            return kServerShuttingDown;
        // Only a pack records sizes; a rebuild returns here without them.
        if (kind != TaskKind::Pack)
            return storage->rebuildIndex(ref, indexNumber, self);
        const std::int64_t before = tableFileSize(ref);
        const ResultCode rc = storage->pack(ref, self);
        // Both sizes are measured under the exclusive lock, as release runs only when the lambda
        // ends. They are recorded after a failed pack too, and either is -1 when the file cannot
        // be measured.
        self.setSizes(before, tableFileSize(ref));
        return rc;
    };
    if (const auto rc = tasks.start(client, kind, work, task, label); rc != kOk)
        return rc;
    // Makes the start block until the task is over, so the caller's first status request already
    // finds it finished.
    if (finishAtOnce)
        task->waitUntilFinished();
    id = task->id();
    return kOk;
}

ResultCode Engine::startRebuildIndex(ClientId client, DatabaseHandle database,
                                     const std::string& table, std::int32_t indexNumber,
                                     TaskId& task) {
    impl_->log.add("rebuildIndex " + table + " " + std::to_string(indexNumber));
    return impl_->startTask(client, database, table, TaskKind::RebuildIndex, indexNumber, task);
}

ResultCode Engine::startPack(ClientId client, DatabaseHandle database, const std::string& table,
                             TaskId& task) {
    impl_->log.add("pack " + table);
    // The 0 only fills the parameter: a pack neither checks it nor hands it to the storage, though
    // it does appear in the task's label.
    return impl_->startTask(client, database, table, TaskKind::Pack, 0, task);
}

// Returns kOk while the task runs and the task's own result once it has finished. kOk alone
// therefore does not mean done; status.finished tells the two apart.
ResultCode Engine::taskStatus(TaskId task, std::int32_t waitMs, RebuildStatus& status) {
    impl_->log.add("taskStatus " + std::to_string(task));
    int percentOverride = 0;
    {
        std::lock_guard lock(impl_->faultMutex);
        // Requests for unknown tasks count as well, since this comes before the lookup.
        ++impl_->statusQueries;
        if (impl_->faults.failStatusQueryNumber > 0 &&
            impl_->statusQueries == impl_->faults.failStatusQueryNumber) {
            // Reset so that the caller does not take values left from an earlier request for this
            // one's answer.
            status = RebuildStatus{};
            return impl_->faults.failStatusQueryCode ? impl_->faults.failStatusQueryCode
                                                     : kTaskFailed;
        }
        percentOverride = impl_->faults.reportPercentAbove100;
    }
    const auto found = impl_->tasks.find(task);
    if (!found) {
        status = RebuildStatus{};
        return kObjectNotFound;
    }
    if (waitMs > 0) {
        // The wait is for a change from the percentage read here. A waitMs of 60000 is cut to
        // 5000, and 0 or less answers at once.
        const auto seen = found->status().percentDone;
        status = found->waitForChange(
            seen, std::chrono::milliseconds(std::min(waitMs, kMaxStatusWaitMs)));
    } else {
        status = found->status();
    }
    // Only a running task gets the override; a finished one reports its true figures.
    if (percentOverride > 0 && !status.finished)
        status.percentDone = percentOverride;
    return status.finished ? status.resultCode : kOk;
}

ResultCode Engine::listTasks(std::vector<TaskInfo>& tasks) {
    tasks.clear();
    for (const auto& task : impl_->tasks.all())
        tasks.push_back(task->info());
    return kOk;
}

ResultCode Engine::cancelTask(TaskId task) {
    const auto found = impl_->tasks.find(task);
    if (!found)
        return kObjectNotFound;
    // Only asks the task to stop, so kOk does not mean it has stopped. One waiting for its table
    // notices between slices, after about 100 ms at most.
    found->requestCancel();
    return kOk;
}

void Engine::setTaskLog(std::function<void(const std::string&)> log) {
    // Tested here because the lambda below is never empty itself: wrapping an empty function would
    // throw std::bad_function_call when the first task finished.
    if (!log) {
        impl_->tasks.setFinishedObserver(nullptr);
        return;
    }
    impl_->tasks.setFinishedObserver(
        [log = std::move(log)](const Task& task) { log(taskJson(task.info())); });
}

std::vector<std::string> Engine::requestLog() const {
    return impl_->log.lines();
}

void Engine::clearRequestLog() {
    impl_->log.clear();
}

void Engine::setFaultSwitches(const FaultSwitches& switches) {
    std::lock_guard lock(impl_->faultMutex);
    // The switches are replaced as a whole and the counters reset under the same lock, so no
    // request is counted against a mix of old and new settings.
    impl_->faults = switches;
    impl_->statusQueries = 0;
    impl_->startRequests = 0;
}

} // namespace ffserver
