// The engine's table locks: shared opens, exclusive opens and tasks.
#pragma once

#include "ffserver/engine/WireNames.h"
#include "util/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ffserver {

// Locks keyed by table (any string that names one table exactly, e.g. its file path).
// Shared locks go together; an exclusive lock excludes every other lock. Thread-safe.
class TableLocks {
public:
    enum class Kind { Shared, Exclusive };

    // `clock` bounds the waits; not owned, it must outlive the locks.
    explicit TableLocks(const util::Clock& clock = util::steadyClock()) : clock_(clock) {}

    // Takes a lock, waiting at most `timeoutMs` (0 or less: not at all) for conflicting locks
    // to go (on the locks' clock). kOk, kTableLocked when the time ran out, kServerShuttingDown
    // after shutdown().
    ResultCode acquire(const std::string& table, Kind kind, std::int32_t timeoutMs);
    // Gives back one lock taken by acquire(). Never blocks for long.
    void release(const std::string& table, Kind kind);
    // Wakes every waiter with kServerShuttingDown and refuses all later requests.
    void shutdown();

private:
    struct Entry {
        int shared = 0;
        bool exclusive = false;
    };
    const util::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, Entry> entries_;
    bool shuttingDown_ = false;
};

} // namespace ffserver
