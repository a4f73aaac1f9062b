// Reads and rewrites the desktop's registry file under its lock.
#include "platform/DesktopRegistry.h"

#include "platform/DesktopError.h"
#include "util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

namespace {

// Far above what 16384 entries of 255-byte names can take; a larger file is not ours.
constexpr off_t kMaxRegistrySize = 16 * 1024 * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    const int err = errno;
    throw OSError(err, what + " " + path.string() + ": " + std::strerror(err));
}

std::string readAll(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return {};
        fail("Cannot open the desktop registry", path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot inspect the desktop registry", path);
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxRegistrySize) {
        errno = EINVAL;
        fail("The desktop registry is not a registry file:", path);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read the desktop registry", path);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxRegistrySize))
            break;
    }
    return text;
}

// Durable and all-or-nothing: a crash while writing leaves the previous registry, and a
// registry file someone else made keeps its owner and mode.
void writeAll(const std::filesystem::path& path, const std::string& text) {
    try {
        util::replaceFileContents(path, text);
    } catch (const util::FileError& e) {
        throw OSError(e.code(), std::string("Cannot write the desktop registry ") + e.what());
    }
}

} // namespace

DesktopRegistry::DesktopRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}

void DesktopRegistry::update(const std::function<bool(RegistryTable&)>& change) {
    const auto lockPath = dir_ / "registry.lock";
    // The lock lives in its own file because the registry itself is replaced by rename, which
    // would leave a lock on the old file guarding nothing.
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        fail("Cannot open the desktop registry lock", lockPath);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            fail("Cannot lock the desktop registry", lockPath);
    }
    const auto path = dir_ / "registry";
    RegistryTable table = parseRegistry(readAll(path));
    if (change(table))
        writeAll(path, formatRegistry(table));
}

} // namespace desktop
