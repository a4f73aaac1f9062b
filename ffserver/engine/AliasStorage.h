// The storage of one alias: where its tables live and how they are listed, described,
// rebuilt and packed. Each kind of storage (a directory of SQLite files, a PostgreSQL
// database) implements it and is made by its StorageProvider; the engine talks only to this
// interface, so a test can wrap any storage to observe it or to fail it on purpose.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/engine/WireNames.h"
#include "wire/SpaceFigures.h"

#include <string>
#include <vector>

namespace ffserver {

using wire::FigureMethod;
using wire::SpaceFigure;
using wire::TableSpace;

// How a pack should be done.
struct PackOptions {
    // Keep the table readable and writable while it is packed, taking an exclusive lock only
    // for short moments (PostgreSQL: pg_repack). The storage also packs online when its alias
    // says so; one that cannot refuses the task with why.
    bool online = false;
};

// What a pack did, for the task list and the run log.
struct PackOutcome {
    bool online = false;          // whether it was packed online
    std::int64_t lockHeldMs = -1; // the longest time it held the table exclusively; -1: not known
};

// Which figures measureSpace gives: a task's before and after figures need one object's, a
// check all of them.
struct SpaceScope {
    bool table = true;     // the table's own figure
    bool indexes = true;   // every index's figure
    std::string indexName; // when `indexes` is false: this index's alone ("" for none)
    // false: a lock held by another session answers kTableLocked at once instead of after the
    // server's task wait. For the figures taken around a task, whose own wait for the table
    // is the one the task wait bounds (and the one that names who holds it).
    bool waitForLocks = true;
};

// Every call is thread-safe and blocks for its work; none throws (failures are a result code
// with the reason in the database's own words, which the engine puts after what it
// concerns). Table names have passed validateTableName. Callers hold the engine's table lock
// that fits the call.
class AliasStorage {
public:
    virtual ~AliasStorage() = default;

    // Checks that the alias can be reached now (for an open of its database) and gives the
    // key under which its tables are locked: two aliases of one place give the same key.
    virtual Status open(std::string& lockScope) = 0;

    // What follows each table name in a listing that asks for extensions, e.g. ".ffdb".
    virtual std::string tableExtension() const = 0;

    // The names of the alias's tables, in no particular order.
    virtual Status listTables(std::vector<std::string>& names) = 0;

    // kOk when the table exists; `writable` says whether the server may change it.
    virtual Status probeTable(const std::string& table, bool& writable) = 0;

    // kOk when the server may change the table; kTableReadOnly, with why (e.g. the role that
    // owns it), when it may not; probeTable's failures otherwise. The default asks probeTable
    // and gives no reason.
    virtual Status checkMayChange(const std::string& table) {
        bool writable = false;
        if (Status found = probeTable(table, writable); !found.ok())
            return found;
        return writable ? Status(kOk) : Status(kTableReadOnly);
    }

    // The table's fields and indexes; index 0 (no name) first, then its own indexes.
    virtual Status readDictionary(const std::string& table, Dictionary& dictionary) = 0;

    // Rebuilds index `indexNumber` (0: a pass over the rows). Runs on the task's thread,
    // reports to `progress` and stops early when it asks to. Nothing is left half done.
    // `indexName`, when not empty (never for index 0), is the index meant: it is rebuilt
    // whatever its number is now, and when no index has that name the answer is
    // kNoSuchIndex; another index is never rebuilt in its place.
    virtual Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                const std::string& indexName, TaskProgress& progress) = 0;

    // Compacts the table, dropping the space of deleted rows, as `options` asks; says in
    // `outcome` how it went (also when it fails). Like rebuildIndex otherwise.
    virtual Status pack(const std::string& table, const PackOptions& options,
                        TaskProgress& progress, PackOutcome& outcome) = 0;

    // The space figures `scope` asks for (the table's first, then its indexes' in number
    // order), as exact as the storage can cheaply tell
    // (each figure says how it was obtained). Runs on the task's thread, reports to
    // `progress` and stops early when it asks to; changes nothing. Lock waits end after the
    // server's task wait with kTableLocked.
    virtual Status measureSpace(const std::string& table, const SpaceScope& scope,
                                TaskProgress& progress, TableSpace& space) = 0;

    // The space the table takes on disk, its indexes included, in bytes; -1 when it cannot
    // be told (the table is gone, the database cannot be reached). For the task list and
    // the run log, which show what a pack saved.
    virtual std::int64_t tableSize(const std::string& table) = 0;
};

} // namespace ffserver
