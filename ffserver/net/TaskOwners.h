// Which user started each task the server runs, for the rights of the users who did not.
#pragma once

#include "ffserver/engine/Engine.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ffserver::net {

// The book of task owners: the name of the user who started a task over the network (the
// name as the users file spells it). The engine keeps the tasks; this book only says whose
// they are, and forgets the tasks the engine has forgotten once it has grown. Thread-safe.
class TaskOwners {
public:
    // `engine` (not owned; must outlive the book) says which tasks are still known.
    explicit TaskOwners(Engine& engine) : engine_(engine) {}

    // Notes that `user` started `task`. Now and then asks the engine which tasks it still
    // knows and forgets the others (blocks for as long as a task list takes).
    void record(TaskId task, const std::string& user);
    // The user who started `task`; "" when it was started without a logon or is not known.
    std::string ownerOf(TaskId task) const;

private:
    Engine& engine_;
    mutable std::mutex mutex_;
    std::map<TaskId, std::string> owners_;
    std::size_t pruneAt_ = 1024;
};

} // namespace ffserver::net
