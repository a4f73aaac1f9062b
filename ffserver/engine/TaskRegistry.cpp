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
                               std::shared_ptr<Task>& task, const TaskInfo& label) {
    task.reset();
    std::lock_guard lock(mutex_);
    forgetOldLocked();
    if (shuttingDown_ || lastId_ == std::numeric_limits<TaskId>::max())
        return kServerShuttingDown;
    auto& pending = pending_[client];
    if (pending >= limits_.pendingPerClient || queued_ >= limits_.queuedInAll) {
        if (pending == 0)
            pending_.erase(client);
        return kTooManyTasks;
    }
    if (idleWorkers_ <= queued_ && workers_.size() < limits_.workers) {
        try {
            workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::exception&) {
            // No thread now (the process is at its limit): the workers there are will take it.
            if (workers_.empty()) {
                if (pending == 0)
                    pending_.erase(client);
                return kNoThreadForTask;
            }
        }
    }
    auto made = std::make_shared<Task>(++lastId_, kind, label, clock_);
    tasks_.emplace(made->id(), made);
    auto& queue = queues_[client];
    if (queue.empty())
        turns_.push_back(client);
    queue.push_back({made, std::move(work)});
    ++pending;
    ++queued_;
    wake_.notify_one();
    task = std::move(made);
    return kOk;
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
    return next;
}

void TaskRegistry::workerLoop() {
    // Named, so that `top -H` (and the polling benchmark) can tell the server's task work,
    // with the sorter threads SQLite starts from it, from its connections' work.
    ::pthread_setname_np(::pthread_self(), kTaskThreadName);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        wake_.wait(lock, [&] { return shuttingDown_ || queued_ > 0; });
        --idleWorkers_;
        if (queued_ == 0)
            return; // shutting down with nothing left
        ClientId client = 0;
        Queued next = takeNextLocked(client);
        lock.unlock();
        Status code = kInternalError;
        if (next.task->stopRequested()) {
            code = kServerShuttingDown;
        } else {
            try {
                code = next.work(*next.task);
            } catch (...) {
                // A task must end with an answer; an unexpected throw is a server fault.
            }
        }
        next.task->finish(code);
        next.work = nullptr; // what the work captured goes now, not with the next task
        lock.lock();
        if (observer_) {
            const auto observer = observer_;
            lock.unlock();
            observer(*next.task);
            lock.lock();
        }
        finishedLocked(client, next.task);
    }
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

void TaskRegistry::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        // Queued tasks never run: each finishes at once, so nobody waits on it in vain.
        for (const auto& [client, queue] : queues_)
            for (const auto& queued : queue)
                queued.task->requestStop();
        for (const auto& [id, task] : tasks_)
            task->requestStop();
        workers.swap(workers_);
    }
    wake_.notify_all();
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
