// The server engine: aliases (directories of SQLite table files, or PostgreSQL databases),
// opens and their locks, and the rebuild and pack tasks. It speaks no network; the TCP server and
// the client's embedded transport both call it directly.
#pragma once

#include "ffserver/ResultCodes.h"
#include "ffserver/ServerConfig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ffserver {

using TaskId = std::int32_t;          // positive; never reused while the engine lives
using ClientId = std::uint64_t;       // one per connected client; its opens go with it
using DatabaseHandle = std::uint32_t; // an open database (alias) of one client
using CursorHandle = std::uint32_t;   // an open table of one client

enum class OpenMode { SharedReadWrite, ReadOnly, Exclusive };

struct FieldDef {
    std::string name;
    std::string type; // the declared SQL type, e.g. "INTEGER", "TEXT"
};

struct IndexDef {
    std::int32_t number = 0; // 0 is the sequential access index
    std::string name;        // empty for index 0: the client names it
    std::vector<std::string> keyFields;
};

// A table's data dictionary: its fields, and its indexes in number order, index 0 first.
struct Dictionary {
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
};

// The status of a task. Encoded as the 29-byte packed little-endian record the client reads:
// offsets 0..16 rowsTotal, rowsDone, elapsedMs, phase, resultCode; 20 percentDone;
// 24 taskKind; 28 finished (one byte).
struct RebuildStatus {
    std::int32_t rowsTotal = 0;   // rows in the table when the task began
    std::int32_t rowsDone = 0;    // rows processed so far
    std::int32_t elapsedMs = 0;   // time since the task started
    std::int32_t phase = 0;       // see TaskPhase in Task.h
    std::int32_t resultCode = 0;  // the task's own result once finished; 0 while running
    std::int32_t percentDone = 0; // 0..100, never falling, 100 only once finished
    std::int32_t taskKind = 0;    // 1 rebuild index, 2 pack
    std::uint8_t finished = 0;    // non-zero once the task has ended, well or not

    static constexpr std::size_t kEncodedSize = 29;
    std::array<std::uint8_t, kEncodedSize> encode() const;
    static RebuildStatus decode(const std::uint8_t* bytes); // reads kEncodedSize bytes
};

class AliasStorage;
class EngineObserver;
struct AliasEntry;

// Where the lines for an administrator go. Called from any thread, one call at a time.
using LogSink = std::function<void(const std::string& line)>;

// Where an engine's aliases keep their tables, who watches its requests and where its log
// goes. The defaults are the shipped server's.
struct EngineOptions {
    // Makes the storage of one alias of `config` (default: makeAliasStorage), logging to
    // `log`. Called once per alias when the engine is built; may throw std::runtime_error
    // naming the alias.
    std::function<std::unique_ptr<AliasStorage>(const AliasEntry& alias, const ServerConfig& config,
                                                const LogSink& log)>
        storageFor;
    // Sees every request (none by default). Shared with whoever installed it.
    std::shared_ptr<EngineObserver> observer;
    // Receives one line per event an administrator should see, e.g. why a database refused
    // a task (default: standard error).
    LogSink log;
};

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
};

class Engine {
public:
    // Builds an engine over the aliases of `config`, each alias's storage made by
    // `options.storageFor`. Starts no thread until a task runs and connects to no database
    // before a request needs it. Throws std::runtime_error when an alias's storage cannot be
    // made (e.g. a malformed database address).
    explicit Engine(ServerConfig config, EngineOptions options = {});
    // Asks running tasks to stop and waits for them: each either rolls back or, past its
    // point of no return (a pack's rename), completes; a PostgreSQL task has its statement
    // cancelled. Tables are never left half done. Then releases everything.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const ServerConfig& config() const;

    // All calls below are thread-safe and block only where said.

    // Registers a connected client. releaseClient closes every database and table it holds.
    ClientId connectClient(const std::string& peerDescription);
    void releaseClient(ClientId client);

    // The alias names, in configuration order.
    ResultCode listAliases(std::vector<std::string>& names) const;

    // The tables of an alias whose names match `pattern` (empty or "*": all; '*' and '?'
    // wildcards otherwise, case-insensitive), sorted by name ignoring case. With
    // `withExtension` each name is followed by "." and the table extension.
    ResultCode listTables(const std::string& alias, const std::string& pattern, bool withExtension,
                          std::vector<std::string>& names) const;

    ResultCode openDatabase(ClientId client, const std::string& alias, DatabaseHandle& database);
    ResultCode closeDatabase(ClientId client, DatabaseHandle database);

    // Opens a table of an open database and hands back its dictionary. Waits at most
    // `timeoutMs` for a conflicting open to go. A table the server may not write answers
    // kTableReadOnly to a SharedReadWrite or Exclusive open.
    ResultCode openTable(ClientId client, DatabaseHandle database, const std::string& table,
                         OpenMode mode, std::int32_t timeoutMs, CursorHandle& cursor,
                         Dictionary& dictionary);
    ResultCode closeTable(ClientId client, CursorHandle cursor);

    // Start a task on a worker thread and return at once with its id (-1 on failure).
    // The task waits for other opens of the table up to the engine's task wait, then holds
    // the table exclusively while it runs. Tasks keep running when their client goes.
    ResultCode startRebuildIndex(ClientId client, DatabaseHandle database, const std::string& table,
                                 std::int32_t indexNumber, TaskId& task);
    ResultCode startPack(ClientId client, DatabaseHandle database, const std::string& table,
                         TaskId& task);

    // The status of a task. Blocks up to `waitMs` (at most 5000) until the percentage changes
    // or the task finishes (0: answer at once). A finished task that failed answers its own error
    // code, with `status` filled and finished set. Unknown id: kObjectNotFound.
    ResultCode taskStatus(TaskId task, std::int32_t waitMs, RebuildStatus& status);

    // The tasks running, queued or recently finished (as long as taskStatus still knows
    // them), in id order. Never blocks for long.
    ResultCode listTasks(std::vector<TaskInfo>& tasks);

    // Asks a queued or running task to stop: its work rolls back and it ends with
    // kTaskCancelled (a pack already replacing its file completes instead). Returns at once;
    // taskStatus tells when it has ended. kOk also for a task that has already finished
    // (nothing changes); unknown id: kObjectNotFound.
    ResultCode cancelTask(TaskId task);

    // Where one line per finished task goes (a JSON object, see TaskJson.h); none by
    // default. Set it before tasks run; called on the task's worker thread.
    void setTaskLog(std::function<void(const std::string&)> log);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ffserver
