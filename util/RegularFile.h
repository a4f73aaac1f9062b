// Opening a file of the server's own state and data directories without ever blocking on it.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace util {

// How a file is opened by openRegularFile.
enum class Links { Follow, Refuse };

// Opens `file` as open(2) does with `flags` and, for a new file, `mode`, adding O_CLOEXEC and,
// with Links::Refuse, O_NOFOLLOW. The open itself never blocks: a FIFO with no peer (which
// would hold open() or a later read() for ever), a device, a socket or a directory is refused.
// Only a regular file is kept; its descriptor is handed back in blocking mode, owned by the
// caller. -1 on failure, with errno set (the open's own error, or EINVAL for a file of the
// wrong kind) and `why`, when given, saying what the file was ("not a regular file but a
// FIFO") or the system's reason. Blocks only on the file system; throws only std::bad_alloc.
int openRegularFile(const std::filesystem::path& file, int flags, mode_t mode = 0600,
                    Links links = Links::Follow, std::string* why = nullptr);

// "a FIFO", "a directory", ... for a file type of st_mode; "a regular file" for one.
const char* fileKindName(mode_t mode) noexcept;

} // namespace util
