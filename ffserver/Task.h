// One rebuild or pack task: its progress, its end and the waits on them.
#pragma once

#include "ffserver/Engine.h"
#include "ffserver/TaskProgress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ffserver {

enum class TaskKind : std::int32_t { RebuildIndex = 1, Pack = 2 };

// The state of one task, shared by its worker thread (which reports) and the status
// queries (which read and wait). Thread-safe. The percentage never falls and is 100 only
// once the task has finished well.
class Task final : public TaskProgress {
public:
    Task(TaskId id, TaskKind kind);

    TaskId id() const { return id_; }
    TaskKind kind() const { return kind_; }

    void setRowsTotal(std::int64_t rows) override;
    void report(std::int64_t rowsDone, double fraction) override;
    void setPhase(TaskPhase phase) override;
    bool stopRequested() const override { return stop_.load(); }

    // Asks the work to stop and roll back (engine shutdown). Never blocks.
    void requestStop() { stop_ = true; }
    // Ends the task with `code` (kOk: success). Wakes every waiter. Later calls do nothing.
    void finish(ResultCode code);

    // The present status, without waiting.
    RebuildStatus status() const;
    // Waits until the percentage differs from `seenPercent`, the task finishes, or `wait`
    // passes; then gives the status.
    RebuildStatus waitForChange(std::int32_t seenPercent, std::chrono::milliseconds wait) const;
    // Blocks until the task has finished.
    void waitUntilFinished() const;
    // Whether the task finished before `moment` (for forgetting old tasks).
    bool finishedBefore(std::chrono::steady_clock::time_point moment) const;

private:
    RebuildStatus snapshotLocked() const;

    const TaskId id_;
    const TaskKind kind_;
    const std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::chrono::steady_clock::time_point finishedAt_;
    std::int64_t rowsTotal_ = 0;
    std::int64_t rowsDone_ = 0;
    std::int32_t percent_ = 0;
    TaskPhase phase_ = TaskPhase::Queued;
    ResultCode result_ = kOk;
    bool finished_ = false;
    std::atomic<bool> stop_{false};
};

} // namespace ffserver
