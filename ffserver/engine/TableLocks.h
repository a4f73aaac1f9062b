// The engine's table locks: shared opens, exclusive opens and tasks.
#pragma once

#include "ffserver/engine/WireNames.h"
#include "util/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ffserver {

// Locks keyed by table (any string that names one table exactly, e.g. its file path).
// Shared locks go together; an exclusive lock excludes every other lock. Thread-safe.
class TableLocks {
public:
    enum class Kind { Shared, Exclusive };
    struct Request {
        std::string table;
        Kind kind;
    };

    // `clock` bounds the waits; not owned, it must outlive the locks.
    explicit TableLocks(const util::Clock& clock = util::steadyClock()) : clock_(clock) {}

    // Takes a lock, waiting at most `timeoutMs` (0 or less: not at all) for conflicting locks
    // to go (on the locks' clock). kOk, kTableLocked when the time ran out, kServerShuttingDown
    // after shutdown().
    ResultCode acquire(const std::string& table, Kind kind, std::int32_t timeoutMs);
    // Takes every lock of `requests` at once, or none, without waiting: kOk, kTableLocked when
    // one of them is held in a conflicting way, kServerShuttingDown after shutdown(). The
    // tables must differ. Never blocks for long.
    ResultCode tryAcquireAll(const std::vector<Request>& requests);
    // Gives back one lock taken by acquire() or tryAcquireAll(), then tells the release
    // listener. Never blocks for long.
    void release(const std::string& table, Kind kind);
    // Wakes every waiter with kServerShuttingDown and refuses all later requests.
    void shutdown();
    // Called after every release, outside the locks' own mutex, on the releasing thread (e.g.
    // to try the tasks that wait aside for a table again); empty: nobody. Must not throw or
    // block for long, and must not call setReleaseListener().
    void setReleaseListener(std::function<void()> listener);

private:
    bool availableLocked(const std::string& table, Kind kind) const;
    void takeLocked(const std::string& table, Kind kind);

    struct Entry {
        int shared = 0;
        bool exclusive = false;
    };
    const util::Clock& clock_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, Entry> entries_;
    bool shuttingDown_ = false;
    std::mutex listenerMutex_; // held while the listener runs, so that clearing it waits
    std::function<void()> listener_;
};

} // namespace ffserver
