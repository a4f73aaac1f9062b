// What a storage reports to the task that drives it while it works.
#pragma once

#include <cstdint>

namespace ffserver {

// The stages a task goes through; the value is the status record's `phase` field.
enum class TaskPhase : std::int32_t {
    Queued = 0,      // started, waiting for other opens of its table to go
    Calibrating = 1, // measuring the work per row on a small sample
    Working = 2,     // rebuilding, scanning or copying
    Syncing = 3,     // making the new file durable
    Replacing = 4,   // putting the new file in place of the old one
    Done = 5,        // finished well
    Failed = 6,      // finished with an error (resultCode says which)
};

// Implemented by the task; called by the storage from the task's worker thread only.
class TaskProgress {
public:
    virtual ~TaskProgress() = default;
    // The rows the table holds when the work begins.
    virtual void setRowsTotal(std::int64_t rows) = 0;
    // Progress so far: rows handled and the fraction of the whole work, 0..1. Values below
    // what was reported before are ignored; 1 is never shown before the task ends.
    virtual void report(std::int64_t rowsDone, double fraction) = 0;
    virtual void setPhase(TaskPhase phase) = 0;
    // True once the engine is going away or an operator cancelled the task: the storage
    // should stop soon (interrupting a long statement or backend where it can) and roll
    // back, leaving the table as it was. What code it then returns does not matter; the
    // task reports the cancel or the shutdown itself.
    virtual bool stopRequested() const = 0;
};

} // namespace ffserver
