// Replacing a small file's contents through a temporary file and a rename.
#include "util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const char* what, int error) {
    throw FileError(file, what, error);
}

} // namespace

FileError::FileError(const std::filesystem::path& path, const std::string& what, int code)
    : std::runtime_error(path.string() + ": " + what +
                         (code ? std::string(": ") + std::strerror(code) : std::string())),
      code_(code) {}

std::filesystem::path writableFileTarget(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return file;
        fail(file, "cannot write", errno);
    }
    std::filesystem::path target = file;
    if (S_ISLNK(info.st_mode)) {
        // Rewriting the target in place keeps the link and whatever else points there.
        std::error_code error;
        target = std::filesystem::canonical(file, error);
        if (error || ::stat(target.c_str(), &info) != 0)
            throw FileError(file, "refused: a symbolic link to nothing that can be written", 0);
    }
    if (!S_ISREG(info.st_mode))
        throw FileError(file,
                        std::string("refused: not a regular file but ") +
                            (S_ISDIR(info.st_mode)    ? "a directory"
                             : S_ISCHR(info.st_mode)  ? "a character device"
                             : S_ISBLK(info.st_mode)  ? "a block device"
                             : S_ISFIFO(info.st_mode) ? "a FIFO"
                             : S_ISSOCK(info.st_mode) ? "a socket"
                                                      : "a special file"),
                        0);
    return target;
}

void replaceFileContents(const std::filesystem::path& named, std::string_view text,
                         FileAccess access) {
    const std::filesystem::path file = writableFileTarget(named);
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    // Made afresh: a leftover (or planted) file of that name would keep its own mode or owner,
    // or lead elsewhere as a link, and what is written could end up readable by others.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        fail(temporary, "cannot write", errno);
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(temporary, "cannot write", errno);
    // Root rewriting a service's file must not take it away from the service: the new file
    // gets the old one's owner and mode, set on the descriptor before anything is written.
    struct stat old {};
    if (::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(temporary, "cannot set the owner", error);
        }
    }
    // Set on the descriptor, before the first byte: a secret's temporary file is its owner's
    // alone from its creation on (the umask may only have taken bits away, never added any).
    const mode_t mode = access == FileAccess::OwnerOnly || !S_ISREG(old.st_mode)
                            ? mode_t{0600}
                            : static_cast<mode_t>(old.st_mode & 07777);
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(temporary, "cannot set the mode", error);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(temporary, "cannot write", error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(temporary, "cannot write", error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(temporary, "cannot write", error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(file, "cannot replace", error);
    }
}

} // namespace util
