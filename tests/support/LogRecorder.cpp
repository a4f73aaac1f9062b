// The in-process server log of the tests.
#include "tests/support/LogRecorder.h"

namespace testing_support {

std::function<void(const std::string&)> LogRecorder::sink() {
    return [this](const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            text_ += line + "\n";
        }
        // Notified after the lock is released, so a woken waiter does not at once block on mutex_
        // again.
        grown_.notify_all();
    };
}

std::string LogRecorder::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool LogRecorder::waitFor(const std::string& text, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so text logged earlier returns true at once.
    return grown_.wait_for(lock, within, [&] { return text_.find(text) != std::string::npos; });
}

std::size_t LogRecorder::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Searching on from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1))
        ++n;
    return n;
}

} // namespace testing_support
