// The server engine: aliases (each kept by the storage whose provider took its entry), opens
// and their locks, and the rebuild and pack tasks. It knows no storage by name and speaks no
// network; the TCP server and the client's embedded transport both call it directly.
#pragma once

#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/WireNames.h"
#include "util/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ffserver {

using ClientId = std::uint64_t; // one per connected client; its opens go with it

class AliasStorage;
struct AliasEntry;
struct PackOptions; // AliasStorage.h

// Where the lines for an administrator go. Called from any thread, one call at a time.
using LogSink = std::function<void(const std::string& line)>;

// Where an engine's aliases keep their tables, where its log goes and where its time comes
// from. The defaults are the shipped server's.
struct EngineOptions {
    // The storages the engine may serve aliases with (a program passes
    // builtInStorageProviders()); none by default, so an engine with aliases needs them. Each
    // alias's provider makes its storage once, when the engine is built. A test wraps or
    // replaces a storage with a provider of its own that makes the wrapper.
    StorageProviders providers;
    // Receives one line per event an administrator should see, e.g. why a database refused
    // a task (default: standard error).
    LogSink log;
    // Times the tasks, bounds the waits for table locks and status answers, and says when a
    // finished task is forgotten (default: the steady clock). Not owned: it must outlive the
    // engine.
    const util::Clock* clock = &util::steadyClock();
};

class Engine {
public:
    // Builds an engine over the aliases of `config`, each alias's storage made by its
    // provider in `options.providers`. Starts no thread until a task runs and connects to no
    // database before a request needs it. Throws std::runtime_error naming the alias when no
    // provider takes it or its storage cannot be made (e.g. a malformed database address).
    explicit Engine(ServerConfig config, EngineOptions options = {});
    // Asks running tasks to stop and waits for them: each either rolls back or, past its
    // point of no return (a pack's rename), completes; a PostgreSQL task has its statement
    // cancelled. Tables are never left half done. Then releases everything.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const ServerConfig& config() const;

    // The first step of stopping, returning at once: every wait for a table (opens and tasks
    // alike) ends now with kServerShuttingDown, every queued, waiting or running task is asked
    // to stop (a pack past its file swap completes), and later opens and tasks are refused.
    // The destructor then waits for the running work. Idempotent; thread-safe.
    void shutdown();

    // All calls below are thread-safe and block only where said. A failure's Status says
    // what it concerns (alias, table, index or task) and why, in the database's own words
    // where the database gave them; it never holds a password or a connection string.

    // Registers a connected client. releaseClient closes every database and table it holds.
    ClientId connectClient(const std::string& peerDescription);
    void releaseClient(ClientId client);

    // The alias names, in configuration order.
    Status listAliases(std::vector<std::string>& names) const;

    // The tables of an alias whose names match `pattern` (empty or "*": all; '*' and '?'
    // wildcards otherwise, case-insensitive), sorted by name ignoring case. With
    // `withExtension` each name is followed by "." and the table extension.
    Status listTables(const std::string& alias, const std::string& pattern, bool withExtension,
                      std::vector<std::string>& names) const;

    Status openDatabase(ClientId client, const std::string& alias, DatabaseHandle& database);
    Status closeDatabase(ClientId client, DatabaseHandle database);

    // Opens a table of an open database and hands back its dictionary. Waits at most
    // `timeoutMs` for a conflicting open to go. A table the server may not write answers
    // kTableReadOnly to a SharedReadWrite or Exclusive open.
    Status openTable(ClientId client, DatabaseHandle database, const std::string& table,
                     OpenMode mode, std::int32_t timeoutMs, CursorHandle& cursor,
                     Dictionary& dictionary);
    Status closeTable(ClientId client, CursorHandle cursor);

    // Start a task on a worker thread and return at once with its id (-1 on failure).
    // The task waits for other opens of the table up to the engine's task wait (kTableLocked
    // after it), then holds the table exclusively while it runs. A waiting task holds no
    // worker thread: tasks of other tables run meanwhile. Tasks keep running when their client
    // goes. A rebuild names its index by number and, when the client listed the table's indexes, by
    // the name it listed at that number (`indexName`; "" for index 0 or when nothing was
    // listed). The task rebuilds the index of that name wherever the catalogue has moved it
    // since (a concurrent rebuild, an index created or dropped), or fails with kNoSuchIndex,
    // logging the name, when it is gone; it never rebuilds another. Without a name, the index
    // at that number when the request arrives is the one the task rebuilds.
    Status startRebuildIndex(ClientId client, DatabaseHandle database, const std::string& table,
                             std::int32_t indexNumber, const std::string& indexName, TaskId& task);
    Status startRebuildIndex(ClientId client, DatabaseHandle database, const std::string& table,
                             std::int32_t indexNumber, TaskId& task);
    // A pack as `options` asks (online: the table stays readable and writable while it is
    // packed; the alias's own setting may make it online too). An online pack holds the table
    // shared, not exclusively, in the engine: other clients keep their opens and may open it
    // (not exclusively), and a check may measure it, but no other pack or rebuild runs on it. The
    // task's PackOutcome goes into its TaskInfo (online, lockHeldMs). The overload without options
    // packs offline.
    Status startPack(ClientId client, DatabaseHandle database, const std::string& table,
                     const PackOptions& options, TaskId& task);
    Status startPack(ClientId client, DatabaseHandle database, const std::string& table,
                     TaskId& task);
    // Starts a check task (TaskKind::Check): it measures the space figures of the table and
    // every index of it and changes nothing. It holds the table shared, as a reader does:
    // it waits up to the task wait for a running task or an exclusive open of the table to
    // end, and does not keep other readers out. Progress and cancel as for other tasks; the
    // figures are given by taskFigures once it has finished.
    Status startCheck(ClientId client, DatabaseHandle database, const std::string& table,
                      TaskId& task);

    // The figures a finished check task measured, with the table's last rebuild and pack on
    // record filled in. kObjectNotFound for an unknown task; kInvalidRequest with why for a
    // task that is not a check or has not finished; a check that failed answers its own code
    // and reason. Never blocks for long.
    Status taskFigures(TaskId task, TableSpace& space);

    // The status of a task. Blocks up to `waitMs` (at most 5000) until the percentage changes
    // or the task finishes (0: answer at once). A finished task that failed answers its own error
    // code and reason, with `status` filled and finished set. Unknown id: kObjectNotFound.
    Status taskStatus(TaskId task, std::int32_t waitMs, RebuildStatus& status);

    // The tasks running, queued or recently finished (as long as taskStatus still knows
    // them), in id order. Never blocks for long.
    Status listTasks(std::vector<TaskInfo>& tasks);

    // Asks a queued or running task to stop: its work rolls back and it ends with
    // kTaskCancelled (a pack already replacing its file completes instead). Returns at once;
    // taskStatus tells when it has ended. kOk also for a task that has already finished
    // (nothing changes); unknown id: kObjectNotFound.
    Status cancelTask(TaskId task);

    // Where one line per finished task goes (a JSON object, see TaskJson.h, with the task's
    // online flag, lock hold and space figures before and after); none by default. Set it
    // before tasks run; called on the task's worker thread.
    void setTaskLog(std::function<void(const std::string&)> log);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ffserver
