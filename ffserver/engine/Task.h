// One rebuild or pack task: its progress, its end and the waits on them.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/engine/WireNames.h"
#include "util/Clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ffserver {

// Check measures a table's space figures and changes nothing.
enum class TaskKind : std::int32_t { RebuildIndex = 1, Pack = 2, Check = 3 };

// How long after a task's previous answer its next change is answered: `perWatcher` for each
// caller waiting on the task at that moment (the asker included), at most `atMost`.
struct AnswerHold {
    std::chrono::microseconds perWatcher{0};
    std::chrono::microseconds atMost{0};
};

// The state of one task, shared by its worker thread (which reports) and the status
// queries (which read and wait). Thread-safe. The percentage never falls and is 100 only
// once the task has finished well.
class Task final : public TaskProgress {
public:
    // `label` gives what the task list shows: alias, table, index number and name; its
    // other fields are ignored. `clock` gives the task's times and bounds its waits; not owned,
    // it must outlive the task.
    Task(TaskId id, TaskKind kind, const TaskInfo& label = {},
         const util::Clock& clock = util::steadyClock());

    TaskId id() const { return id_; }
    TaskKind kind() const { return kind_; }

    void setRowsTotal(std::int64_t rows) override;
    void report(std::int64_t rowsDone, double fraction) override;
    void setPhase(TaskPhase phase) override;
    bool stopRequested() const override { return stop_.load(); }

    // Asks the work to stop and roll back (engine shutdown). Never blocks.
    void requestStop() { stop_ = true; }
    // Asks the work to stop and roll back because an operator cancelled it: the same signal
    // the storages already watch, so every storage honours it. A task that then ends with
    // anything but success ends with kTaskCancelled. Never blocks.
    void requestCancel();
    bool cancelRequested() const { return cancel_.load(); }
    // A pack's table file size before and after, for the task list and the run log.
    void setSizes(std::int64_t before, std::int64_t after);
    // How a pack went: whether online and its longest exclusive hold (-1: not known).
    void setPackOutcome(bool online, std::int64_t lockHeldMs);
    // The figure of what the task works on, before it began and after it ended (sizeBytes -1:
    // not measured), for the task list and the run log.
    void setSpaceBefore(const wire::SpaceFigure& figure);
    void setSpaceAfter(const wire::SpaceFigure& figure);
    // A check task's figures, kept for the figures answer once it has finished.
    void setFigures(TableSpace figures);
    TableSpace figures() const;
    // Ends the task with `result` (kOk: success) and keeps its reason for the status
    // answers and the task list. Wakes every waiter. Later calls do nothing.
    void finish(const Status& result);
    // Why the task failed ("" while it runs, after a success, or when nothing was said).
    std::string reason() const;

    // The task list's entry for this task, as it is now.
    TaskInfo info() const;
    // The present status, without waiting.
    RebuildStatus status() const;
    // Waits until the percentage differs from `seenPercent`, the task finishes, or `wait`
    // passes on the task's clock; then gives the status. A change is answered no sooner than `hold`
    // says after the previous answer about this task, to whoever asked; the task's first answer and
    // its end are never held. So one watcher sees nearly every step, and many watchers who ask
    // again straight away get fresh answers in batches, not one per step each.
    RebuildStatus waitForChange(std::int32_t seenPercent, std::chrono::milliseconds wait,
                                AnswerHold hold = {}) const;
    // Blocks until the task has finished.
    void waitUntilFinished() const;
    // Whether the task finished before `moment` (for forgetting old tasks).
    bool finishedBefore(util::Clock::TimePoint moment) const;
    // When the task finished, on its clock; only meaningful once it has.
    util::Clock::TimePoint finishedAt() const;

private:
    RebuildStatus snapshotLocked() const;

    const TaskId id_;
    const TaskKind kind_;
    const util::Clock& clock_;
    const util::Clock::TimePoint started_;
    const std::chrono::system_clock::time_point startedWall_;
    const TaskInfo label_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_; // the percentage moved, or the task ended
    mutable std::condition_variable ended_;   // the task ended: waits for the end alone sleep on
                                              // this, so percentage steps do not wake them
    util::Clock::TimePoint finishedAt_;
    mutable util::Clock::TimePoint lastAnswerAt_ =
        util::Clock::TimePoint::min(); // of waitForChange; none yet
    mutable int watchers_ = 0;         // callers inside waitForChange
    std::int64_t rowsTotal_ = 0;
    std::int64_t rowsDone_ = 0;
    std::int32_t percent_ = 0;
    TaskPhase phase_ = TaskPhase::Queued;
    ResultCode result_ = kOk;
    std::string reason_;
    bool finished_ = false;
    std::int64_t sizeBefore_ = -1;
    std::int64_t sizeAfter_ = -1;
    bool online_ = false;
    std::int64_t lockHeldMs_ = -1;
    wire::SpaceFigure spaceBefore_;
    wire::SpaceFigure spaceAfter_;
    TableSpace figures_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cancel_{false};
};

} // namespace ffserver
