// The real clock behind the server's time.
#include "util/Clock.h"

namespace util {
namespace {

// A stateless Clock that forwards to the standard library, handed out as one shared object.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline, const std::function<bool()>& done) const override {
        // The predicate overload rechecks `done` after spurious wakeups.
        return changed.wait_until(lock, deadline, done);
    }
};

} // namespace

const Clock& steadyClock() {
    // Initialised once, on the first call, even if threads race.
    static const SteadyClock clock;
    return clock;
}

} // namespace util
