// Task ids, the bounded worker pool, its per-client queues and the forgetting of old tasks.
#include "ffserver/engine/TaskRegistry.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <pthread.h>

namespace ffserver {

std::size_t TaskLimits::defaultWorkers() {
    // Tasks mostly wait on the disk or for a table's other opens, so a few more than the cores.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(2 * cores, 4, 16);
}

TaskRegistry::TaskRegistry(std::int32_t keepMs, TaskLimits limits, const util::Clock& clock)
    : keep_(keepMs > 0 ? keepMs : 0), limits_([&] {
          if (limits.workers == 0)
              limits.workers = TaskLimits::defaultWorkers();
          return limits;
      }()),
      clock_(clock) {}

TaskRegistry::~TaskRegistry() {
    shutdown();
}

ResultCode TaskRegistry::start(ClientId client, TaskKind kind, Work work,
                               std::shared_ptr<Task>& task, const TaskInfo& label,
                               Admission admission) {
    task.reset();
    std::lock_guard lock(mutex_);
    forgetOldLocked();
    if (shuttingDown_ || lastId_ == std::numeric_limits<TaskId>::max())
        return kServerShuttingDown;
    auto& pending = pending_[client];
    // Tasks waiting for their gate count with the queued ones: waiting aside bounds no memory.
    if (pending >= limits_.pendingPerClient ||
        queued_ + gated_.size() + granted_.size() >= limits_.queuedInAll) {
        if (pending == 0)
            pending_.erase(client);
        return kTooManyTasks;
    }
    if (!addWorkerIfNeededLocked(queued_ + granted_.size() + 1)) {
        if (pending == 0)
            pending_.erase(client);
        return kNoThreadForTask;
    }
    auto made = std::make_shared<Task>(++lastId_, kind, label, clock_);
    tasks_.emplace(made->id(), made);
    auto& queue = queues_[client];
    if (queue.empty())
        turns_.push_back(client);
    Queued queued;
    queued.task = made;
    queued.work = std::move(work);
    queued.admission = std::move(admission);
    queue.push_back(std::move(queued));
    ++pending;
    ++queued_;
    wake_.notify_one();
    task = std::move(made);
    return kOk;
}

bool TaskRegistry::addWorkerIfNeededLocked(std::size_t waiting) {
    if (idleWorkers_ >= waiting || workers_.size() >= limits_.workers)
        return true;
    try {
        workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::exception&) {
        // No thread now (the process is at its limit): the workers there are will take it.
        return !workers_.empty();
    }
    return true;
}

void TaskRegistry::wakeGated() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        // Set even with nobody aside now: a worker may be trying a gate this moment, and the
        // task it is about to put aside must be tried again.
        retryGates_ = true;
        waiting = !gated_.empty();
    }
    if (waiting)
        wake_.notify_one();
}

std::shared_ptr<Task> TaskRegistry::find(TaskId id) {
    std::lock_guard lock(mutex_);
    forgetOldLocked();
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Task>> TaskRegistry::all() {
    std::vector<std::shared_ptr<Task>> out;
    {
        std::lock_guard lock(mutex_);
        forgetOldLocked();
        out.reserve(tasks_.size());
        for (const auto& [id, task] : tasks_)
            out.push_back(task);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->id() < b->id(); });
    return out;
}

void TaskRegistry::setFinishedObserver(std::function<void(const Task&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::size_t TaskRegistry::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

TaskRegistry::Queued TaskRegistry::takeNextLocked(ClientId& client) {
    client = turns_.front();
    turns_.pop_front();
    auto& queue = queues_[client];
    Queued next = std::move(queue.front());
    queue.pop_front();
    if (queue.empty())
        queues_.erase(client);
    else
        turns_.push_back(client);
    --queued_;
    next.client = client;
    return next;
}

util::Clock::TimePoint TaskRegistry::nextGateDeadlineLocked() const {
    auto earliest = util::Clock::TimePoint::max();
    for (const auto& waiting : gated_)
        earliest = std::min(earliest, waiting.gateDeadline);
    return earliest;
}

void TaskRegistry::workerLoop() {
    // Named, so that `top -H` (and the polling benchmark) can tell the server's task work,
    // with the sorter threads SQLite starts from it, from its connections' work.
    ::pthread_setname_np(::pthread_self(), kTaskThreadName);
    std::unique_lock lock(mutex_);
    const auto gateDue = [&] {
        return !gated_.empty() && (retryGates_ || clock_.now() >= nextGateDeadlineLocked());
    };
    const auto ready = [&] {
        return shuttingDown_ || queued_ > 0 || !granted_.empty() || gateDue();
    };
    for (;;) {
        ++idleWorkers_;
        while (!ready()) {
            if (gated_.empty())
                wake_.wait(lock);
            else
                clock_.waitUntil(wake_, lock, nextGateDeadlineLocked(), ready);
        }
        --idleWorkers_;
        if (!granted_.empty()) {
            Queued next = std::move(granted_.front());
            granted_.pop_front();
            runLocked(lock, std::move(next));
            continue;
        }
        if (queued_ > 0) {
            ClientId client = 0;
            Queued next = takeNextLocked(client);
            if (next.task->stopRequested()) {
                endLocked(lock, std::move(next), kServerShuttingDown);
                continue;
            }
            if (!next.admission.gate) {
                runLocked(lock, std::move(next));
                continue;
            }
            lock.unlock();
            const Status opened = next.admission.gate(*next.task);
            lock.lock();
            if (opened.ok()) {
                runLocked(lock, std::move(next));
            } else if (opened.code() == kTableLocked && next.admission.waitMs > 0 &&
                       !next.task->stopRequested()) {
                // It waits aside, holding no worker, until what it waits for comes free.
                next.gateDeadline = clock_.now() + std::chrono::milliseconds(next.admission.waitMs);
                gated_.push_back(std::move(next));
                // Idle workers wait with a deadline from now on, so the wait ends on time.
                wake_.notify_all();
            } else {
                endLocked(lock, std::move(next),
                          next.task->stopRequested() ? Status(kServerShuttingDown) : opened);
            }
            continue;
        }
        if (!gated_.empty()) {
            retryGatedLocked(lock);
            continue;
        }
        return; // shutting down with nothing left
    }
}

void TaskRegistry::retryGatedLocked(std::unique_lock<std::mutex>& lock) {
    retryGates_ = false; // a wake from now on asks for a further round
    std::deque<Queued> batch;
    batch.swap(gated_);
    lock.unlock();
    const auto now = clock_.now();
    std::deque<Queued> still, opened;
    std::vector<std::pair<Queued, Status>> ended;
    for (auto& waiting : batch) {
        if (waiting.task->stopRequested()) {
            ended.emplace_back(std::move(waiting), kServerShuttingDown);
            continue;
        }
        Status rc = waiting.admission.gate(*waiting.task);
        if (rc.ok())
            opened.push_back(std::move(waiting));
        else if (rc.code() == kTableLocked && now < waiting.gateDeadline)
            still.push_back(std::move(waiting));
        else
            ended.emplace_back(std::move(waiting), std::move(rc));
    }
    lock.lock();
    // The ones still waiting keep their place before any that came aside meanwhile.
    for (auto it = still.rbegin(); it != still.rend(); ++it)
        gated_.push_front(std::move(*it));
    for (auto& next : opened) {
        granted_.push_back(std::move(next));
        addWorkerIfNeededLocked(queued_ + granted_.size());
    }
    if (!opened.empty())
        wake_.notify_all();
    for (auto& [next, rc] : ended)
        endLocked(lock, std::move(next), rc);
}

void TaskRegistry::runLocked(std::unique_lock<std::mutex>& lock, Queued next) {
    lock.unlock();
    Status code = kInternalError;
    try {
        code = next.work(*next.task);
    } catch (...) {
        // A task must end with an answer; an unexpected throw is a server fault.
    }
    lock.lock();
    endLocked(lock, std::move(next), code);
}

void TaskRegistry::endLocked(std::unique_lock<std::mutex>& lock, Queued next,
                             const Status& result) {
    lock.unlock();
    next.task->finish(result);
    next.work = nullptr; // what the work captured goes now, not with the next task
    next.admission.gate = nullptr;
    lock.lock();
    if (observer_) {
        const auto observer = observer_;
        lock.unlock();
        observer(*next.task);
        lock.lock();
    }
    finishedLocked(next.client, next.task);
}

void TaskRegistry::finishedLocked(ClientId client, const std::shared_ptr<Task>& task) {
    const auto it = pending_.find(client);
    if (it != pending_.end() && --it->second == 0)
        pending_.erase(it);
    // Workers file their tasks a moment after finishing them, so two workers can file out of
    // order; keep the list in finishing order, or the trim below would drop a newer task.
    const auto at = task->finishedAt();
    auto place = finished_.end();
    while (place != finished_.begin() && at < (*std::prev(place))->finishedAt())
        --place;
    finished_.insert(place, task);
    forgetOldLocked();
}

void TaskRegistry::requestStopAll() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        // Queued and waiting tasks never run: each finishes at once, so nobody waits on it in
        // vain.
        for (const auto& [id, task] : tasks_)
            task->requestStop();
    }
    wake_.notify_all();
}

void TaskRegistry::shutdown() {
    requestStopAll();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.joinable())
            worker.join();
}

void TaskRegistry::forgetOldLocked() {
    // Finished tasks leave in the order they finished, so this looks only at the oldest.
    const auto cutoff = clock_.now() - keep_;
    while (!finished_.empty() &&
           (finished_.size() > limits_.keptFinished || finished_.front()->finishedBefore(cutoff))) {
        tasks_.erase(finished_.front()->id());
        finished_.pop_front();
    }
}

} // namespace ffserver
