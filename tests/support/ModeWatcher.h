// Watching a directory for a moment when one of its files may be read by others: what a
// test of a file that holds secrets needs to see the temporary file as it is written.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testing_support {

// From construction until stop(), at every inotify event in `directory` (a file made, written,
// closed, renamed in or its mode changed), the mode of every regular file in it is read; a
// file made since construction (a new inode: a file there before, with its old contents, is
// not what is watched) that its group or others may read or write at that moment is noted. Runs a
// thread of its own; throws std::runtime_error when the directory cannot be watched. Not copyable.
class ModeWatcher {
public:
    explicit ModeWatcher(const std::filesystem::path& directory);
    ~ModeWatcher();
    ModeWatcher(const ModeWatcher&) = delete;
    ModeWatcher& operator=(const ModeWatcher&) = delete;

    // Reads the events still queued, then ends the thread. Idempotent.
    void stop();
    // "NAME mode 0644" for each time a file was seen open to others.
    std::vector<std::string> exposures() const;
    // The names of the files seen at all (the temporary files among them).
    std::vector<std::string> seen() const;

private:
    void run();
    void look();

    std::filesystem::path directory_;
    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> exposures_;
    std::vector<std::string> seen_;
    std::vector<ino_t> before_; // the files there at construction
    std::thread thread_;
};

} // namespace testing_support
