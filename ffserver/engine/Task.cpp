// Task progress and waits.
#include "ffserver/engine/Task.h"

#include <algorithm>
#include <limits>

namespace ffserver {

namespace {

// The status record's counters are 32 bits wide, so a larger value stops at the limit instead of
// wrapping: 3000000000 rows show as 2147483647, and a negative value shows as 0.
std::int32_t clampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// Two start times are kept: the one from `clock` is what elapsed time is measured from, while the
// system clock's is the date the task list shows. A change of the system date therefore does not
// disturb elapsedMs.
Task::Task(TaskId id, TaskKind kind, const TaskInfo& label, const util::Clock& clock)
    : id_(id), kind_(kind), clock_(clock), started_(clock.now()),
      startedWall_(std::chrono::system_clock::now()), label_(label) {}

// The order matters: a worker that sees the stop and calls finish() at once must already find
// cancel_ set. The other way round, such a task could end with the code of its interrupted work
// instead of kTaskCancelled.
void Task::requestCancel() {
    cancel_ = true;
    stop_ = true;
}

void Task::setSizes(std::int64_t before, std::int64_t after) {
    std::lock_guard lock(mutex_);
    sizeBefore_ = before;
    sizeAfter_ = after;
}

void Task::setPackOutcome(bool online, std::int64_t lockHeldMs) {
    std::lock_guard lock(mutex_);
    online_ = online;
    lockHeldMs_ = lockHeldMs;
}

void Task::setSpaceBefore(const wire::SpaceFigure& figure) {
    std::lock_guard lock(mutex_);
    spaceBefore_ = figure;
}

void Task::setSpaceAfter(const wire::SpaceFigure& figure) {
    std::lock_guard lock(mutex_);
    spaceAfter_ = figure;
}

void Task::setFigures(TableSpace figures) {
    std::lock_guard lock(mutex_);
    figures_ = std::move(figures);
}

TableSpace Task::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

// The id, kind, label and start are const and read without the lock. The rest is copied under one
// lock, so sizes, status and reason belong to the same moment; calling status() or reason() here
// would lock mutex_ twice.
TaskInfo Task::info() const {
    TaskInfo info;
    info.id = id_;
    info.alias = label_.alias;
    info.table = label_.table;
    info.indexNumber = kind_ == TaskKind::Pack ? -1 : label_.indexNumber;
    info.indexName = label_.indexName;
    info.startedUnixMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(startedWall_.time_since_epoch())
            .count();
    std::lock_guard lock(mutex_);
    info.sizeBefore = sizeBefore_;
    info.sizeAfter = sizeAfter_;
    info.online = online_;
    info.lockHeldMs = lockHeldMs_;
    info.spaceBefore = spaceBefore_;
    info.spaceAfter = spaceAfter_;
    info.status = snapshotLocked();
    info.reason = reason_;
    return info;
}

void Task::setRowsTotal(std::int64_t rows) {
    std::lock_guard lock(mutex_);
    rowsTotal_ = rows;
}

void Task::report(std::int64_t rowsDone, double fraction) {
    // 100 belongs to the end alone: a task is never shown complete before it is.
    const auto percent = static_cast<std::int32_t>(std::clamp(fraction, 0.0, 1.0) * 100.0);
    bool moved = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        // The count is capped by the total, so setRowsTotal() has to come first: with a total of 0
        // it stays 0. With a total of 1000 and 400 done, a report of 350 leaves 400 and one of
        // 1200 gives 1000.
        rowsDone_ = std::max(rowsDone_, std::min(rowsDone, rowsTotal_));
        const std::int32_t capped = std::min(percent, 99);
        // Waiters wake for whole percents, not for rows: going from 0.412 to 0.418 stays at 41 and
        // wakes nobody.
        if (capped > percent_) {
            percent_ = capped;
            moved = true;
        }
    }
    if (moved)
        changed_.notify_all();
}

void Task::setPhase(TaskPhase phase) {
    std::lock_guard lock(mutex_);
    if (!finished_)
        phase_ = phase;
}

void Task::finish(const Status& result) {
    ResultCode code = result.code();
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        finishedAt_ = clock_.now();
        // A cancelled task that did not complete anyway (a pack past its file swap does) ends
        // as cancelled, whatever code its interrupted work gave.
        if (code != kOk && cancel_)
            code = kTaskCancelled;
        result_ = code;
        // When the code was replaced by kTaskCancelled, the reason stays empty, since the text
        // belongs to the error that was replaced.
        if (code == result.code())
            reason_ = result.reason();
        // Success fills in the full count even if the last report fell short; a failed task keeps
        // the percentage and rows it had reached.
        if (code == kOk) {
            percent_ = 100;
            rowsDone_ = rowsTotal_;
            phase_ = TaskPhase::Done;
        } else {
            phase_ = TaskPhase::Failed;
        }
    }
    // Both are needed: waitForChange() may be asleep on either one, and waitUntilFinished() sleeps
    // on ended_ alone.
    changed_.notify_all();
    ended_.notify_all();
}

// The caller must hold mutex_. Elapsed time grows while the task runs and stands still at
// finishedAt_ afterwards.
RebuildStatus Task::snapshotLocked() const {
    RebuildStatus status;
    const auto end = finished_ ? finishedAt_ : clock_.now();
    status.rowsTotal = clampToInt32(rowsTotal_);
    status.rowsDone = clampToInt32(rowsDone_);
    status.elapsedMs =
        clampToInt32(std::chrono::duration_cast<std::chrono::milliseconds>(end - started_).count());
    status.phase = static_cast<std::int32_t>(phase_);
    status.resultCode = result_;
    status.percentDone = percent_;
    status.taskKind = static_cast<std::int32_t>(kind_);
    status.finished = finished_ ? 1 : 0;
    return status;
}

std::string Task::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

RebuildStatus Task::status() const {
    std::lock_guard lock(mutex_);
    return snapshotLocked();
}

RebuildStatus Task::waitForChange(std::int32_t seenPercent, std::chrono::milliseconds wait,
                                  AnswerHold hold) const {
    const auto deadline = clock_.now() + wait;
    std::unique_lock lock(mutex_);
    // Counted before the hold is worked out, so the asker is included: at 2 ms per watcher, 5
    // watchers give 10 ms, unless atMost is lower.
    ++watchers_;
    // Two steps: until the hold after the last answer is over only the end counts; after it,
    // a change too.
    const auto held = std::min(hold.perWatcher * watchers_, hold.atMost);
    // With no answer given yet the hold ends at the clock's minimum, which has long passed, so the
    // first caller is not held. Otherwise the hold never outlasts the caller's own deadline.
    const auto holdEnds = lastAnswerAt_ == util::Clock::TimePoint::min()
                              ? lastAnswerAt_
                              : std::min<util::Clock::TimePoint>(lastAnswerAt_ + held, deadline);
    clock_.waitUntil(ended_, lock, holdEnds, [&] { return finished_; });
    // A percentage that moved during the hold already differs from seenPercent, so it is answered
    // here without further sleep.
    clock_.waitUntil(changed_, lock, deadline,
                     [&] { return finished_ || percent_ != seenPercent; });
    --watchers_;
    lastAnswerAt_ = clock_.now();
    return snapshotLocked();
}

void Task::waitUntilFinished() const {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return finished_; });
}

// A running task gives false whatever `moment` is, because its finishedAt_ has not been set yet.
bool Task::finishedBefore(util::Clock::TimePoint moment) const {
    std::lock_guard lock(mutex_);
    return finished_ && finishedAt_ < moment;
}

util::Clock::TimePoint Task::finishedAt() const {
    std::lock_guard lock(mutex_);
    return finishedAt_;
}

} // namespace ffserver
