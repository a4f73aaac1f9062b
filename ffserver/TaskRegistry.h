// The engine's tasks: ids, worker threads, lookups and forgetting old ones.
#pragma once

#include "ffserver/Task.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ffserver {

// Hands out task ids (1, 2, ... never reused; after 2^31-1 tasks no more can start) and runs
// each task's work on a thread of its own. A finished task stays findable for `keepMs`.
// Thread-safe.
class TaskRegistry {
public:
    explicit TaskRegistry(std::int32_t keepMs);
    // Stops every running task (each rolls back) and joins its thread.
    ~TaskRegistry();
    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

    // Starts `work` on a new thread; its result code finishes the task. Gives back the task,
    // or nullptr when no id is left or the registry is shutting down. Never blocks for long.
    std::shared_ptr<Task> start(TaskKind kind, std::function<ResultCode(Task&)> work);
    // The task with that id, or nullptr when unknown or forgotten.
    std::shared_ptr<Task> find(TaskId id);
    // Asks every task to stop and waits for all threads. Later starts are refused.
    void shutdown();

private:
    void forgetOldLocked();

    struct Worker {
        std::shared_ptr<Task> task;
        std::thread thread;
    };
    const std::chrono::milliseconds keep_;
    std::mutex mutex_;
    std::map<TaskId, std::shared_ptr<Task>> tasks_;
    std::vector<Worker> workers_;
    TaskId lastId_ = 0;
    bool shuttingDown_ = false;
};

} // namespace ffserver
