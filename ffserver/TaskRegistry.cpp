// Task ids, worker threads and the forgetting of finished tasks.
#include "ffserver/TaskRegistry.h"

#include <limits>

namespace ffserver {

TaskRegistry::TaskRegistry(std::int32_t keepMs) : keep_(keepMs > 0 ? keepMs : 0) {}

TaskRegistry::~TaskRegistry() {
    shutdown();
}

std::shared_ptr<Task> TaskRegistry::start(TaskKind kind, std::function<ResultCode(Task&)> work) {
    std::lock_guard lock(mutex_);
    forgetOldLocked();
    if (shuttingDown_ || lastId_ == std::numeric_limits<TaskId>::max())
        return nullptr;
    auto task = std::make_shared<Task>(++lastId_, kind);
    tasks_.emplace(task->id(), task);
    std::thread thread([task, work = std::move(work)] {
        ResultCode code = kInternalError;
        try {
            code = work(*task);
        } catch (...) {
            // A task must end with an answer; an unexpected throw is a server fault.
        }
        task->finish(code);
    });
    workers_.push_back({task, std::move(thread)});
    return task;
}

std::shared_ptr<Task> TaskRegistry::find(TaskId id) {
    std::lock_guard lock(mutex_);
    forgetOldLocked();
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

void TaskRegistry::shutdown() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.task->requestStop();
    for (auto& worker : workers)
        if (worker.thread.joinable())
            worker.thread.join();
}

void TaskRegistry::forgetOldLocked() {
    const auto now = std::chrono::steady_clock::now();
    // Threads of finished tasks are joined here, a moment after their end, so they never pile up.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->task->finishedBefore(now)) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second->finishedBefore(now - keep_))
            it = tasks_.erase(it);
        else
            ++it;
    }
}

} // namespace ffserver
