// Opening only regular files, with O_NONBLOCK so that a FIFO planted in their place cannot hang us.
#include "util/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

const char* fileKindName(mode_t mode) noexcept {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISLNK(mode)  ? "a symbolic link"
                            : "a special file";
}

int openRegularFile(const std::filesystem::path& file, int flags, mode_t mode, Links links,
                    std::string* why) {
    flags |= O_CLOEXEC | O_NONBLOCK;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(file.c_str(), flags, mode);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (!why) {
        } else if (error == ELOOP && links == Links::Refuse) {
            *why = "refused: a symbolic link";
        } else if (error == ENXIO) {
            // A FIFO without a reader, opened for writing, or a device without its driver.
            *why =
                std::string("refused: not a regular file but ") +
                (::stat(file.c_str(), &info) == 0 ? fileKindName(info.st_mode) : "a special file");
        } else {
            *why = std::strerror(error);
        }
        errno = error;
        return -1;
    }
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
        if (why)
            *why = std::strerror(error);
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
        if (why)
            *why = std::string("refused: not a regular file but ") + fileKindName(info.st_mode);
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    // Regular files ignore O_NONBLOCK, but a descriptor handed on should not surprise anyone.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

} // namespace util
