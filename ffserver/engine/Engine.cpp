// The engine: clients, their databases and tables, and the tasks, over one storage.
#include "ffserver/engine/Engine.h"

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/RunHistory.h"
#include "ffserver/engine/StorageProvider.h"
#include "ffserver/engine/TableLocks.h"
#include "ffserver/engine/TableName.h"
#include "ffserver/engine/TaskJson.h"
#include "ffserver/engine/TaskRegistry.h"
#include "util/Util.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// A status request waits at most this long, whatever the caller asks: a poll that sleeps
// longer would only hold a server thread. This bounds the engine's own callers; a request
// that came over the wire already carries at most wire::kMaxStatusWaitMs.
constexpr std::int32_t kMaxEngineStatusWaitMs = 5000;

// A status request that waits answers a change no sooner than this after the task's previous
// answer: 5 ms for each client waiting on the task, at most 25 ms. One watcher (the window)
// gets up to 200 answers a second, so even a short task's bars end close to where the task
// did; 32 clients that ask again as soon as they have their answer would otherwise get one
// answer each per percentage step (on a short task one every millisecond or two, each), and
// now get 40 batches a second.
constexpr AnswerHold kStatusAnswerHold{std::chrono::milliseconds(5), std::chrono::milliseconds(25)};

// What a failure concerns, for the reason it carries: "alias Sales", "alias Sales, table
// orders", "alias Sales, table orders, index 2 (ByDate)".
std::string onWhat(const std::string& alias, const std::string& table = {},
                   std::int32_t indexNumber = -1, const std::string& indexName = {}) {
    std::string what = "alias " + alias;
    if (!table.empty())
        what += ", table " + table;
    if (indexNumber >= 0)
        what += ", index " + std::to_string(indexNumber) +
                (indexName.empty() ? std::string() : " (" + indexName + ")");
    return what;
}

// Where the run history lives under the state directory.
constexpr char kRunHistoryFile[] = "run-history.jsonl";

// Wall-clock now, milliseconds since 1970 (UTC).
std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a task's figure before or after is measured under: the task's own stop, and a deadline
// of its own, so that a slow measurement ends early and never holds up or fails the task. Its
// progress is not the task's: the task's bar shows the work alone.
class MeasureProgress final : public TaskProgress {
public:
    MeasureProgress(const Task& task, const util::Clock& clock, std::chrono::milliseconds limit)
        : task_(task), clock_(clock), deadline_(clock.now() + limit) {}
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override {
        return task_.stopRequested() || clock_.now() >= deadline_;
    }

private:
    const Task& task_;
    const util::Clock& clock_;
    const util::Clock::TimePoint deadline_;
};

// The shipped server's log: one line on standard error, written whole.
void logToStandardError(const std::string& line) {
    std::fprintf(stderr, "%sffserver: %s\n", util::logLinePrefix().c_str(),
                 util::singleLine(line).c_str());
}

} // namespace

struct Engine::Impl {
    struct Cursor {
        DatabaseHandle database;
        std::string lockKey;
        TableLocks::Kind lockKind;
    };
    // An open database: its alias's storage and the scope its table locks are taken in.
    struct Database {
        std::shared_ptr<AliasStorage> storage;
        std::string lockScope;
    };
    struct Client {
        std::map<DatabaseHandle, Database> databases;
        std::map<CursorHandle, Cursor> cursors;
        DatabaseHandle nextDatabase = 1;
        CursorHandle nextCursor = 1;
        // handle -> the alias it was opened with, for the task list
        std::map<DatabaseHandle, std::string> aliasNames;
    };

    Impl(ServerConfig c, EngineOptions o)
        : config(std::move(c)), clock(o.clock ? *o.clock : util::steadyClock()), locks(clock),
          tasks(config.taskKeepMs, {}, clock) {
        if (o.log) {
            log = [sink = std::move(o.log),
                   mutex = std::make_shared<std::mutex>()](const std::string& line) {
                std::lock_guard lock(*mutex);
                sink(line);
            };
        } else {
            log = logToStandardError;
        }
        for (const auto& alias : config.aliases) {
            const StorageProvider* provider = providerOf(o.providers, alias);
            if (!provider)
                throw std::runtime_error("alias " + alias.name +
                                         ": none of the engine's storages takes its place");
            storages.push_back(provider->makeStorage(alias, config, log));
        }
        history = std::make_unique<RunHistory>(
            config.stateDirectory.empty() ? fs::path() : config.stateDirectory / kRunHistoryFile,
            log);
    }

    ServerConfig config;
    const util::Clock& clock;
    LogSink log;
    std::vector<std::shared_ptr<AliasStorage>> storages; // one per alias, in config order
    TableLocks locks;
    std::unique_ptr<RunHistory> history; // the last rebuild and pack of each table

    std::mutex clientsMutex;
    std::map<ClientId, Client> clients;
    ClientId nextClient = 1;

    // Declared last: destroyed first, so running tasks stop while locks and storage live.
    TaskRegistry tasks;

    // The storage of the alias of that name, or nullptr.
    std::shared_ptr<AliasStorage> storageOf(const std::string& alias) const {
        const AliasEntry* entry = config.findAlias(alias);
        if (!entry)
            return nullptr;
        return storages[static_cast<std::size_t>(entry - config.aliases.data())];
    }

    // The open database of a client, or an error code.
    ResultCode findDatabase(ClientId client, DatabaseHandle database, Database& found) {
        std::lock_guard lock(clientsMutex);
        const auto c = clients.find(client);
        if (c == clients.end())
            return kInvalidHandle;
        const auto d = c->second.databases.find(database);
        if (d == c->second.databases.end())
            return kInvalidHandle;
        found = d->second;
        return kOk;
    }

    static std::string lockKey(const Database& database, const std::string& table) {
        return database.lockScope + "/" + table;
    }

    // The alias an open database was opened with; "" when unknown.
    std::string aliasName(ClientId client, DatabaseHandle database) {
        std::lock_guard lock(clientsMutex);
        const auto c = clients.find(client);
        if (c == clients.end())
            return {};
        const auto a = c->second.aliasNames.find(database);
        return a == c->second.aliasNames.end() ? std::string() : a->second;
    }

    // A task's gate: takes `requests` all at once without waiting, or says kTableLocked (with
    // what it concerns) so that the task waits aside, holding no worker, until a lock comes
    // free or the task wait runs out.
    TaskRegistry::Admission admissionFor(std::vector<TableLocks::Request> requests,
                                         const std::string& what) {
        TaskRegistry::Admission admission;
        admission.waitMs = config.taskWaitMs;
        admission.gate = [this, requests = std::move(requests), what](Task&) -> Status {
            const auto rc = locks.tryAcquireAll(requests);
            return rc == kOk ? Status(kOk) : Status(rc).about(what);
        };
        return admission;
    }

    // Whether the alias packs online even when a pack does not ask to.
    bool packsOnline(const std::string& alias) const {
        const AliasEntry* entry = config.findAlias(alias);
        return entry && entry->setting("pack") == "online";
    }

    // The figure of what a task works on: the table's (`indexName` empty) or that index's.
    // Never fails the task: a figure that cannot be had within the task wait, or at all, is
    // left unknown (sizeBytes -1) and the reason logged. It never waits for another
    // session's lock: the task's own wait for the table is the one the task wait bounds, and
    // the one whose failure names who holds it.
    SpaceFigure measureFigure(AliasStorage& storage, const Task& task, const std::string& table,
                              const std::string& indexName, const std::string& what,
                              const char* when) {
        SpaceScope scope;
        scope.table = indexName.empty();
        scope.indexes = false;
        scope.indexName = indexName;
        scope.waitForLocks = false;
        MeasureProgress progress(task, clock, std::chrono::milliseconds(config.taskWaitMs));
        TableSpace space;
        Status rc = kOk;
        try {
            rc = storage.measureSpace(table, scope, progress, space);
        } catch (...) {
            rc = Status(kInternalError, "the measurement failed unexpectedly");
        }
        if (rc.ok() && progress.stopRequested() && !task.stopRequested())
            rc = Status(kTimeout, "it took longer than the task wait");
        if (rc.ok()) {
            for (const auto& figure : space.figures)
                if (scope.table ? figure.indexNumber < 0
                                : figure.indexNumber >= 0 && figure.name == indexName)
                    return figure;
            rc = Status(kInvalidRequest, "the storage gave no figure for it");
        }
        // A storage that measures nothing (kInvalidRequest) is no event worth a line per task;
        // the run log's null figures say enough.
        if (!task.stopRequested() && rc.code() != kInvalidRequest)
            log(util::logText(what, 1024) + ": the space figures " + when +
                " the task could not be measured (" + util::logText(rc.reason(), 1024) +
                "); the task goes on without them");
        return {};
    }

    Status startTask(ClientId client, DatabaseHandle database, const std::string& table,
                     TaskKind kind, std::int32_t indexNumber, const std::string& indexName,
                     const PackOptions& packOptions, TaskId& id);

    // A check: the table held shared (as a reader holds it) for as long as it measures every
    // figure of the table; keeps the figures for taskFigures.
    Status startCheckTask(ClientId client, std::shared_ptr<AliasStorage> storage,
                          const std::string& key, const TaskInfo& label, TaskId& id) {
        const std::string what = onWhat(label.alias, label.table);
        const std::string table = label.table;
        // The gate took the table shared before the work runs.
        const auto work = [this, storage, key, table, what](Task& self) -> Status {
            struct Release {
                TableLocks& locks;
                const std::string& key;
                ~Release() { locks.release(key, TableLocks::Kind::Shared); }
            } release{locks, key};
            if (self.stopRequested())
                return kServerShuttingDown;
            TableSpace space;
            if (const Status rc = storage->measureSpace(table, SpaceScope{}, self, space); !rc.ok())
                return rc.about(what);
            // Figures cut short by a cancel are not the table's: the check ends cancelled.
            if (self.stopRequested())
                return kServerShuttingDown;
            if (space.table.empty())
                space.table = table;
            self.setFigures(std::move(space));
            return kOk;
        };
        std::shared_ptr<Task> task;
        if (const auto rc = tasks.start(client, TaskKind::Check, work, task, label,
                                        admissionFor({{key, TableLocks::Kind::Shared}}, what));
            rc != kOk)
            return rc;
        id = task->id();
        return kOk;
    }
};

Engine::Engine(ServerConfig config, EngineOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {
    // A table given back may let a task that waits aside for it run.
    impl_->locks.setReleaseListener([impl = impl_.get()] { impl->tasks.wakeGated(); });
}

Engine::~Engine() {
    shutdown();
    impl_->tasks.shutdown();
    impl_->locks.setReleaseListener(nullptr);
}

void Engine::shutdown() {
    // The waits for tables end first, so that no open or task is left waiting for a table that
    // a stopping task holds.
    impl_->locks.shutdown();
    impl_->tasks.requestStopAll();
}

const ServerConfig& Engine::config() const {
    return impl_->config;
}

ClientId Engine::connectClient(const std::string& /*peerDescription*/) {
    std::lock_guard lock(impl_->clientsMutex);
    const ClientId id = impl_->nextClient++;
    impl_->clients[id];
    return id;
}

void Engine::releaseClient(ClientId client) {
    Impl::Client gone;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto it = impl_->clients.find(client);
        if (it == impl_->clients.end())
            return;
        gone = std::move(it->second);
        impl_->clients.erase(it);
    }
    for (const auto& [handle, cursor] : gone.cursors)
        impl_->locks.release(cursor.lockKey, cursor.lockKind);
}

Status Engine::listAliases(std::vector<std::string>& names) const {
    names.clear();
    for (const auto& alias : impl_->config.aliases)
        names.push_back(alias.name);
    return kOk;
}

Status Engine::listTables(const std::string& alias, const std::string& pattern, bool withExtension,
                          std::vector<std::string>& names) const {
    names.clear();
    const auto storage = impl_->storageOf(alias);
    if (!storage)
        return Status(kNoSuchAlias, onWhat(alias));
    std::vector<std::string> found;
    if (const Status rc = storage->listTables(found); !rc.ok())
        return rc.about(onWhat(impl_->config.findAlias(alias)->name));
    const std::string effective = pattern == "*" ? "" : pattern;
    found.erase(std::remove_if(
                    found.begin(), found.end(),
                    [&](const std::string& name) { return !matchesTablePattern(name, effective); }),
                found.end());
    // By name ignoring case; names equal but for case are ordered by their bytes.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        const auto la = util::asciiLowered(a), lb = util::asciiLowered(b);
        return la != lb ? la < lb : a < b;
    });
    const std::string extension = storage->tableExtension();
    for (auto& name : found)
        names.push_back(withExtension ? name + extension : name);
    return kOk;
}

Status Engine::openDatabase(ClientId client, const std::string& alias, DatabaseHandle& database) {
    Impl::Database opened;
    opened.storage = impl_->storageOf(alias);
    if (!opened.storage)
        return Status(kNoSuchAlias, onWhat(alias));
    if (const Status rc = opened.storage->open(opened.lockScope); !rc.ok())
        return rc.about(onWhat(impl_->config.findAlias(alias)->name));
    std::lock_guard lock(impl_->clientsMutex);
    const auto c = impl_->clients.find(client);
    if (c == impl_->clients.end())
        return kInvalidHandle;
    database = c->second.nextDatabase++;
    c->second.aliasNames.emplace(database, impl_->config.findAlias(alias)->name);
    c->second.databases.emplace(database, std::move(opened));
    return kOk;
}

Status Engine::closeDatabase(ClientId client, DatabaseHandle database) {
    std::vector<Impl::Cursor> released;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
        if (c == impl_->clients.end() || c->second.databases.erase(database) == 0)
            return kInvalidHandle;
        c->second.aliasNames.erase(database);
        // Tables opened through a database close with it.
        auto& cursors = c->second.cursors;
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

Status Engine::openTable(ClientId client, DatabaseHandle database, const std::string& table,
                         OpenMode mode, std::int32_t timeoutMs, CursorHandle& cursor,
                         Dictionary& dictionary) {
    if (const auto rc = validateTableName(table); rc != kOk)
        return rc;
    Impl::Database open;
    if (const auto rc = impl_->findDatabase(client, database, open); rc != kOk)
        return rc;
    const std::string what = onWhat(impl_->aliasName(client, database), table);
    bool writable = false;
    if (const Status rc = open.storage->probeTable(table, writable); !rc.ok())
        return rc.about(what);
    if (mode != OpenMode::ReadOnly && !writable)
        return Status(kTableReadOnly, what);
    const auto kind =
        mode == OpenMode::Exclusive ? TableLocks::Kind::Exclusive : TableLocks::Kind::Shared;
    const std::string key = Impl::lockKey(open, table);
    if (const auto rc = impl_->locks.acquire(key, kind, timeoutMs); rc != kOk)
        return Status(rc).about(what);
    Dictionary result;
    if (const Status rc = open.storage->readDictionary(table, result); !rc.ok()) {
        impl_->locks.release(key, kind);
        return rc.about(what);
    }
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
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

Status Engine::closeTable(ClientId client, CursorHandle cursor) {
    Impl::Cursor closed;
    {
        std::lock_guard lock(impl_->clientsMutex);
        const auto c = impl_->clients.find(client);
        if (c == impl_->clients.end())
            return kInvalidHandle;
        const auto it = c->second.cursors.find(cursor);
        if (it == c->second.cursors.end())
            return kInvalidHandle;
        closed = it->second;
        c->second.cursors.erase(it);
    }
    impl_->locks.release(closed.lockKey, closed.lockKind);
    return kOk;
}

Status Engine::Impl::startTask(ClientId client, DatabaseHandle database, const std::string& table,
                               TaskKind kind, std::int32_t indexNumber,
                               const std::string& indexName, const PackOptions& packOptions,
                               TaskId& id) {
    id = -1;
    if (const auto rc = validateTableName(table); rc != kOk)
        return rc;
    Database open;
    if (const auto rc = findDatabase(client, database, open); rc != kOk)
        return rc;
    const std::shared_ptr<AliasStorage> storage = open.storage;
    TaskInfo label;
    label.alias = aliasName(client, database);
    label.table = table;
    label.indexNumber = indexNumber;
    if (kind == TaskKind::Check) {
        // A check changes nothing, so a table the server may only read is checked too; a
        // missing one is said now rather than through the task.
        bool writable = false;
        if (const Status rc = storage->probeTable(table, writable); !rc.ok())
            return rc.about(onWhat(label.alias, table));
        return startCheckTask(client, storage, lockKey(open, table), label, id);
    }
    // A table the role may not change fails here, before any task, saying whose it is.
    if (const Status rc = storage->checkMayChange(table); !rc.ok())
        return rc.about(onWhat(label.alias, table));
    if (kind == TaskKind::RebuildIndex) {
        // A wrong number is the caller's mistake: say so now rather than through the task.
        Dictionary dictionary;
        if (const Status rc = storage->readDictionary(table, dictionary); !rc.ok())
            return rc.about(onWhat(label.alias, table));
        // The client's number may be stale; the name it listed is what it means.
        const bool byName = indexNumber > 0 && !indexName.empty();
        if (!byName &&
            (indexNumber < 0 || static_cast<std::size_t>(indexNumber) >= dictionary.indexes.size()))
            return Status(kNoSuchIndex, onWhat(label.alias, table, indexNumber) +
                                            ": the table has " +
                                            std::to_string(dictionary.indexes.size()) +
                                            " indexes, numbered from 0");
        if (byName) {
            const auto& all = dictionary.indexes;
            if (std::none_of(all.begin(), all.end(), [&](const IndexDef& def) {
                    return def.number > 0 && def.name == indexName;
                })) {
                log("alias " + util::logText(label.alias) + ": index \"" +
                    util::logText(indexName) + "\" of table \"" + util::logText(table) +
                    "\" no longer exists; nothing was rebuilt");
                return Status(kNoSuchIndex,
                              onWhat(label.alias, table, indexNumber, indexName) +
                                  ": the index no longer exists; nothing was rebuilt");
            }
            label.indexName = indexName;
        } else {
            label.indexName = dictionary.indexes[static_cast<std::size_t>(indexNumber)].name;
        }
        // The task list names index 0 as the client does.
        if (indexNumber == 0 && label.indexName.empty())
            label.indexName = "Sequential Access Index";
    }
    // The task rebuilds the index of this name: the one listed, or the one at the number now.
    const std::string expectedName = indexNumber > 0 ? label.indexName : std::string();
    const std::string key = lockKey(open, table);
    const std::string what =
        onWhat(label.alias, table, kind == TaskKind::Pack ? -1 : indexNumber, label.indexName);
    // An online pack leaves the table to other clients' opens while it runs: it holds the
    // table shared, and a slot of its own exclusively so that no second online pack joins it.
    // Every other task holds the table exclusively, which keeps out online packs as well.
    PackOptions options = packOptions;
    if (kind == TaskKind::Pack && packsOnline(label.alias))
        options.online = true;
    const bool online = kind == TaskKind::Pack && options.online;
    const std::string alias = label.alias;
    // A pack and index 0 work on the table, index N on that index.
    const std::string figureIndex = kind == TaskKind::Pack ? std::string() : expectedName;
    std::shared_ptr<Task> task;
    const std::string slot = key + "\n#online-pack";
    const auto tableLock = online ? TableLocks::Kind::Shared : TableLocks::Kind::Exclusive;
    std::vector<TableLocks::Request> needed{{key, tableLock}};
    if (online)
        needed.push_back({slot, TableLocks::Kind::Exclusive});
    TaskRegistry::Admission admission = admissionFor(std::move(needed), what);
    if (kind == TaskKind::Pack) {
        // A pack that ends before it could measure under its lock still reports the size
        // it found.
        // Measured at the first try only: the gate is tried again at every release of a lock.
        // One worker at a time tries a task's gate, so `measured` needs no lock of its own.
        admission.gate = [storage, table, online, gate = std::move(admission.gate),
                          measured = false](Task& self) mutable {
            if (!measured) {
                const std::int64_t found = storage->tableSize(table);
                self.setSizes(found, found);
                self.setPackOutcome(online, -1);
                measured = true;
            }
            return gate(self);
        };
    }
    // The gate took the table's locks before the work runs.
    const auto work = [this, storage, alias, table, key, slot, tableLock, kind, indexNumber,
                       expectedName, what, options, online, figureIndex](Task& self) -> Status {
        // Released however the work ends: a throw (no thread for the pack's size watcher,
        // no memory) must not leave the table locked until the server restarts.
        struct Release {
            TableLocks& locks;
            const std::string& key;
            const std::string& slot;
            TableLocks::Kind kind;
            bool online;
            ~Release() {
                locks.release(key, kind);
                if (online)
                    locks.release(slot, TableLocks::Kind::Exclusive);
            }
        } release{locks, key, slot, tableLock, online};
        // Cancelled while it waited for the table: nothing was touched.
        if (self.stopRequested())
            return kServerShuttingDown;
        self.setSpaceBefore(measureFigure(*storage, self, table, figureIndex, what, "before"));
        if (self.stopRequested())
            return kServerShuttingDown;
        Status rc = kOk;
        if (kind != TaskKind::Pack) {
            rc = storage->rebuildIndex(table, indexNumber, expectedName, self).about(what);
        } else {
            const std::int64_t before = storage->tableSize(table);
            PackOutcome outcome;
            const auto packStart = clock.now();
            rc = storage->pack(table, options, self, outcome).about(what);
            self.setSizes(before, storage->tableSize(table));
            // An offline pack held the table exclusively for the whole of its work, here and
            // in the database, when its storage does not say better.
            if (rc.ok() && !outcome.online && outcome.lockHeldMs < 0)
                outcome.lockHeldMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - packStart)
                        .count();
            self.setPackOutcome(outcome.online, outcome.lockHeldMs);
        }
        if (!rc.ok())
            return rc;
        history->record(alias, table,
                        kind == TaskKind::Pack ? RunHistory::Kind::Pack : RunHistory::Kind::Rebuild,
                        nowUnixMs());
        // The work is done whatever the measurement after it gives; a stop asked for now
        // leaves the figure unknown.
        if (!self.stopRequested())
            self.setSpaceAfter(measureFigure(*storage, self, table, figureIndex, what, "after"));
        return rc;
    };
    if (const auto rc = tasks.start(client, kind, work, task, label, std::move(admission));
        rc != kOk)
        return rc;
    id = task->id();
    return kOk;
}

Status Engine::startRebuildIndex(ClientId client, DatabaseHandle database, const std::string& table,
                                 std::int32_t indexNumber, const std::string& indexName,
                                 TaskId& task) {
    return impl_->startTask(client, database, table, TaskKind::RebuildIndex, indexNumber, indexName,
                            PackOptions{}, task);
}

Status Engine::startRebuildIndex(ClientId client, DatabaseHandle database, const std::string& table,
                                 std::int32_t indexNumber, TaskId& task) {
    return startRebuildIndex(client, database, table, indexNumber, {}, task);
}

Status Engine::startPack(ClientId client, DatabaseHandle database, const std::string& table,
                         const PackOptions& options, TaskId& task) {
    return impl_->startTask(client, database, table, TaskKind::Pack, 0, {}, options, task);
}

Status Engine::startPack(ClientId client, DatabaseHandle database, const std::string& table,
                         TaskId& task) {
    return startPack(client, database, table, PackOptions{}, task);
}

Status Engine::startCheck(ClientId client, DatabaseHandle database, const std::string& table,
                          TaskId& task) {
    return impl_->startTask(client, database, table, TaskKind::Check, -1, {}, PackOptions{}, task);
}

Status Engine::taskFigures(TaskId task, TableSpace& space) {
    space = TableSpace{};
    const auto found = impl_->tasks.find(task);
    const std::string what = "task " + std::to_string(task);
    if (!found)
        return Status(kObjectNotFound, what);
    if (found->kind() != TaskKind::Check)
        return Status(kInvalidRequest, what + " is a " +
                                           (found->kind() == TaskKind::Pack ? "pack" : "rebuild") +
                                           ", not a check: only a check task has figures");
    const RebuildStatus status = found->status();
    if (!status.finished)
        return Status(kInvalidRequest,
                      what + " has not finished yet: its figures are given once it has");
    if (status.resultCode != kOk)
        return Status(status.resultCode, found->reason());
    space = found->figures();
    const TaskInfo info = found->info();
    const RunHistory::Last last = impl_->history->last(info.alias, info.table);
    space.lastRebuildUnixMs = last.rebuildUnixMs;
    space.lastPackUnixMs = last.packUnixMs;
    return kOk;
}

Status Engine::taskStatus(TaskId task, std::int32_t waitMs, RebuildStatus& status) {
    const auto found = impl_->tasks.find(task);
    if (!found) {
        status = RebuildStatus{};
        return Status(kObjectNotFound, "task " + std::to_string(task));
    }
    if (waitMs > 0) {
        const auto seen = found->status().percentDone;
        status = found->waitForChange(
            seen, std::chrono::milliseconds(std::min(waitMs, kMaxEngineStatusWaitMs)),
            kStatusAnswerHold);
    } else {
        status = found->status();
    }
    if (!status.finished || status.resultCode == kOk)
        return kOk;
    return Status(status.resultCode, found->reason());
}

Status Engine::listTasks(std::vector<TaskInfo>& tasks) {
    tasks.clear();
    for (const auto& task : impl_->tasks.all())
        tasks.push_back(task->info());
    return kOk;
}

Status Engine::cancelTask(TaskId task) {
    const auto found = impl_->tasks.find(task);
    if (!found)
        return kObjectNotFound;
    found->requestCancel();
    // A task waiting aside for its table ends now rather than when the table comes free.
    impl_->tasks.wakeGated();
    return kOk;
}

void Engine::setTaskLog(std::function<void(const std::string&)> log) {
    if (!log) {
        impl_->tasks.setFinishedObserver(nullptr);
        return;
    }
    impl_->tasks.setFinishedObserver(
        [log = std::move(log)](const Task& task) { log(taskJson(task.info())); });
}

} // namespace ffserver
