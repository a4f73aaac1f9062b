// The engine's record of the requests it received, for tests.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ffserver {

// A bounded, thread-safe list of request lines. The oldest lines go once `capacity` is
// reached, so a long-running server's back-to-back status polls cannot grow it without end.
class RequestLog {
public:
    explicit RequestLog(std::size_t capacity = 100000) : capacity_(capacity) {}
    void add(std::string line);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t capacity_;
};

} // namespace ffserver
