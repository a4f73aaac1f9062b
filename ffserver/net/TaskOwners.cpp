// The book of who started which task.
#include "ffserver/net/TaskOwners.h"

#include <algorithm>
#include <set>
#include <vector>

namespace ffserver::net {

void TaskOwners::record(TaskId task, const std::string& user) {
    std::lock_guard lock(mutex_);
    owners_[task] = user;
    if (owners_.size() < pruneAt_)
        return;
    // The engine forgets finished tasks after a while; so does the book, in one sweep each
    // time it has doubled, so that it stays as small as the engine's list.
    std::vector<TaskInfo> tasks;
    engine_.listTasks(tasks);
    std::set<TaskId> known;
    for (const auto& t : tasks)
        known.insert(t.id);
    std::erase_if(owners_, [&](const auto& entry) { return !known.count(entry.first); });
    pruneAt_ = std::max<std::size_t>(1024, owners_.size() * 2);
}

std::string TaskOwners::ownerOf(TaskId task) const {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(task);
    return it == owners_.end() ? std::string() : it->second;
}

} // namespace ffserver::net
