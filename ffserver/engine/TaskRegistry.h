// The engine's tasks: ids, a bounded pool of worker threads, lookups and forgetting old ones.
#pragma once

#include "ffserver/engine/Task.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ffserver {

// How much work the registry takes on. Past a limit a start is refused, never queued without
// bound: one client must not be able to make the server start threads or hold memory at will.
struct TaskLimits {
    std::size_t workers = 0;          // worker threads; 0: twice the cores, from 4 to 16
    std::size_t pendingPerClient = 8; // one client's tasks not yet finished (queued or running)
    std::size_t queuedInAll = 128;    // tasks of all clients waiting for a worker or a table
    std::size_t keptFinished = 4096;  // finished tasks kept findable; the oldest go first

    // The worker count that `workers == 0` stands for on this machine.
    static std::size_t defaultWorkers();
};

// Takes what a task's work needs without waiting (e.g. the table's locks). kOk: taken, and the
// work runs next on the same worker (it gives back what the gate took); kTableLocked: not now,
// try again later; anything else ends the task with that result. Called on a worker thread,
// outside the registry's lock; must not throw and must not block for long.
using TaskGate = std::function<Status(Task&)>;

// A gate and how long a task may wait for it, from its first try (on the registry's clock).
// Once the wait has run out, the task ends with the gate's last kTableLocked result.
struct TaskAdmission {
    TaskGate gate;
    std::int32_t waitMs = 0;
};

// The name the worker threads carry (what `top -H` shows); at most 15 characters.
inline constexpr char kTaskThreadName[] = "ffs-task";

// Hands out task ids (1, 2, ... never reused; after 2^31-1 tasks no more can start) and runs
// each task's work on one of a fixed number of worker threads, made when first needed; the
// clients' waiting tasks take turns. A task may have a gate (its table's locks): a task whose
// gate does not open at once waits aside, holding no worker, and is tried again at each
// wakeGated() until its gate wait runs out; so tasks waiting for a busy table never keep
// another table's tasks from a worker. A finished task stays findable for `keepMs`, as long as
// no more than `keptFinished` newer ones have finished since (both on the registry's clock).
// Thread-safe.
class TaskRegistry {
public:
    using Work = std::function<Status(Task&)>;
    using Gate = TaskGate;
    using Admission = TaskAdmission;

    // `clock` times the tasks and their keeping; not owned, it must outlive the registry.
    explicit TaskRegistry(std::int32_t keepMs, TaskLimits limits = {},
                          const util::Clock& clock = util::steadyClock());
    // Same as shutdown().
    ~TaskRegistry();
    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

    // Queues `work` for `client`; its result (code and reason) finishes the task. On kOk `task` is
    // the new task. Refusals leave `task` empty: kTooManyTasks past a limit, kServerShuttingDown
    // after shutdown or once the ids are used up, kNoThreadForTask when no worker exists and none
    // can be made. Never blocks for long; never throws.
    // `label` is what the task list shows of the task (see Task's constructor).
    // With a gate in `admission`, the work runs only once the gate has opened (see Gate).
    ResultCode start(ClientId client, TaskKind kind, Work work, std::shared_ptr<Task>& task,
                     const TaskInfo& label = {}, Admission admission = {});
    // Tries the gates of the waiting tasks again, on a worker: call it whenever what the gates
    // wait for may have come free (a table lock given back) and when a waiting task was asked
    // to stop. Never blocks for long; never throws.
    void wakeGated();
    // Asks every queued, waiting and running task to stop and refuses later starts, without
    // waiting for anything: the first step of shutdown(). Never blocks for long.
    void requestStopAll();
    // Every task still findable (queued, running or recently finished), in id order.
    std::vector<std::shared_ptr<Task>> all();
    // Called with each task once it has finished, on its worker thread, outside the
    // registry's lock. Set it before tasks start; must not throw.
    void setFinishedObserver(std::function<void(const Task&)> observer);
    // The task with that id, or nullptr when unknown or forgotten. Constant time.
    std::shared_ptr<Task> find(TaskId id);
    // Asks every running task to stop, finishes every queued or waiting one with
    // kServerShuttingDown and waits for the workers. Later starts are refused. Blocks until the
    // running work ends.
    void shutdown();

    // The worker threads made so far (never more than the limit).
    std::size_t workerCount() const;

private:
    struct Queued {
        std::shared_ptr<Task> task;
        Work work;
        Admission admission;
        ClientId client = 0;
        util::Clock::TimePoint gateDeadline{}; // set when it first waits aside
    };
    void workerLoop();
    // Runs a task whose gate is open (or that has none) and files it; `lock` is released
    // meanwhile.
    void runLocked(std::unique_lock<std::mutex>& lock, Queued next);
    // Ends a task that never ran with `result` and files it; `lock` is released meanwhile.
    void endLocked(std::unique_lock<std::mutex>& lock, Queued next, const Status& result);
    // Tries the gate of every task waiting aside once; `lock` is released meanwhile.
    void retryGatedLocked(std::unique_lock<std::mutex>& lock);
    // Starts one more worker when fewer are idle than the `waiting` tasks that need one and the
    // limit allows; false only when none could be made and there is none at all.
    bool addWorkerIfNeededLocked(std::size_t waiting);
    // The earliest gate deadline of the tasks waiting aside (max when none).
    util::Clock::TimePoint nextGateDeadlineLocked() const;
    // Takes the next task in turn among the clients; the queue must not be empty.
    Queued takeNextLocked(ClientId& client);
    void finishedLocked(ClientId client, const std::shared_ptr<Task>& task);
    void forgetOldLocked();

    const std::chrono::milliseconds keep_;
    const TaskLimits limits_;
    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<TaskId, std::shared_ptr<Task>> tasks_;
    std::deque<std::shared_ptr<Task>> finished_; // in the order they finished
    std::map<ClientId, std::deque<Queued>> queues_;
    std::deque<ClientId> turns_; // clients with queued tasks, next turn first
    std::deque<Queued> gated_;   // tasks waiting aside for their gate, oldest first
    std::deque<Queued> granted_; // tasks whose gate opened on a retry, waiting for a worker
    bool retryGates_ = false;    // wakeGated() was called since the last retry began
    std::map<ClientId, std::size_t> pending_;
    std::size_t queued_ = 0;
    std::size_t idleWorkers_ = 0;
    std::vector<std::thread> workers_;
    std::function<void(const Task&)> observer_;
    TaskId lastId_ = 0;
    bool shuttingDown_ = false;
};

} // namespace ffserver
