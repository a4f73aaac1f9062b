// Collects the lines a server logs in process, for a test to read and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace testing_support {

// A log sink: sink() gives the callback to hand to the server (it must not outlive this
// recorder). Thread-safe.
class LogRecorder {
public:
    // The callback that appends a line.
    std::function<void(const std::string&)> sink();
    // Everything logged so far, a line each.
    std::string text() const;
    // Blocks until the log holds `text` or `within` has passed; whether it does.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // How many times `text` occurs in the log so far.
    std::size_t count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::string text_;
};

} // namespace testing_support
