// A bounded list of request lines.
#include "ffserver/RequestLog.h"

namespace ffserver {

// Keeps the newest request lines in a bounded deque under one mutex; a full list loses its oldest
// line before the new one enters.
void RequestLog::add(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= capacity_)
        lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> RequestLog::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace ffserver
