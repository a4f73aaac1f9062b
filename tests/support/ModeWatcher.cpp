// Watching a directory for files open to others.
#include "tests/support/ModeWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

ModeWatcher::ModeWatcher(const std::filesystem::path& directory) : directory_(directory) {
    // Non-blocking, so that the read loop in run() ends once the queue is empty instead of hanging
    // there.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot watch: ") + std::strerror(errno));
    if (::inotify_add_watch(inotify_, directory.c_str(),
                            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + directory.string() + ": " +
                                 std::strerror(errno));
    // Inodes are kept rather than names, so a new file renamed over an old name still counts as
    // new. The list is complete before the thread starts and does not change afterwards, which is
    // why look() can rely on it.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0)
            before_.push_back(info.st_ino);
    }
    thread_ = std::thread([this] { run(); });
}

ModeWatcher::~ModeWatcher() {
    // The thread polls these descriptors, so it has to end before they are closed.
    stop();
    for (int fd : {inotify_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

// The byte in the pipe wakes the poll, which has no timeout. After the join the thread is no
// longer joinable, so a second call returns at once.
void ModeWatcher::stop() {
    if (!thread_.joinable())
        return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
}

void ModeWatcher::run() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        bool any = false;
        // The events' contents are dropped: that something happened is enough, because look()
        // reads the whole directory. A burst of events drained together therefore gets one look,
        // at the modes as they are then.
        while (::read(inotify_, buffer, sizeof buffer) > 0)
            any = true;
        if (any)
            look();
        // Tested after the drain, so events queued before stop() still get their look.
        if (fds[1].revents & POLLIN)
            return;
    }
}

void ModeWatcher::look() {
    DIR* dir = ::opendir(directory_.c_str());
    if (!dir)
        return;
    std::lock_guard lock(mutex_);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        // A file that has vanished since it was listed is skipped, and a symbolic link is not
        // followed, so it does not count as a regular file.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        const std::string name = entry->d_name;
        if (std::find(seen_.begin(), seen_.end(), name) == seen_.end())
            seen_.push_back(name);
        const bool old = std::find(before_.begin(), before_.end(), info.st_ino) != before_.end();
        // Any permission bit for group or others counts: 0640 & 077 leaves 040 and is noted, 0600
        // leaves 0. A file still open at the next look is noted again, whereas seen_ holds each
        // name once.
        if (!old && (info.st_mode & 077) != 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            exposures_.push_back(name + " mode " + mode);
        }
    }
    ::closedir(dir);
}

std::vector<std::string> ModeWatcher::exposures() const {
    std::lock_guard lock(mutex_);
    return exposures_;
}

std::vector<std::string> ModeWatcher::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

} // namespace testing_support
