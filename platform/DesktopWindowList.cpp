// Window records, their liveness locks and the walk over the live ones.
#include "platform/DesktopWindowList.h"

#include "platform/DesktopError.h"
#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace desktop {

namespace {

// Ample for a valid record: with a ten-digit pid and the longest class name it takes 4 + 10 + 7 +
// 255 + 1 = 277 bytes.
constexpr std::size_t kMaxRecordSize = 1024;

// Accepts exactly 16 lowercase hex digits and the suffix, so other directory entries, such as "."
// or the locks and sockets, are passed over. "000000000000002a.rec" gives 2 * 16 + 10 = 42.
// Sixteen digits fill 64 bits, so the value can't overflow.
std::optional<WindowId> parseIdName(const std::string& name, const char* suffix) {
    const std::size_t suffixLength = std::strlen(suffix);
    if (name.size() != 16 + suffixLength || name.compare(16, suffixLength, suffix) != 0)
        return std::nullopt;
    WindowId id = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        id = id * 16 + static_cast<WindowId>(d);
    }
    return id;
}

// Results are ignored: a file that is already gone, perhaps removed by another process's walk, is
// no error here.
void removeWindowFiles(const std::filesystem::path& dir, WindowId id) {
    ::unlink(windowRecordPath(dir, id).c_str());
    ::unlink(windowSocketPath(dir, id).c_str());
    ::unlink(windowLockPath(dir, id).c_str());
}

// Unknown means that the lock could not be examined; such a window is neither visited nor removed.
enum class Liveness { Live, Dead, Unknown };

// Only the owner ever takes the lock exclusively, so a shared lock that we get means no owner.
Liveness liveness(const std::filesystem::path& dir, WindowId id) {
    const int fd = ::open(windowLockPath(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // DesktopWindow takes the lock before it writes the record and unlinks the lock file last, so
    // a record without a lock file has no owner. Any other failure, such as a lack of descriptors,
    // proves nothing about the owner.
    if (fd < 0)
        return errno == ENOENT ? Liveness::Dead : Liveness::Unknown;
    Liveness result = Liveness::Unknown;
    // A flock belongs to the open file, not the process, so this fresh open conflicts even with a
    // lock held by our own process, and its own windows count as live. The shared mode lets
    // several walks probe at once, and closing the descriptor gives the lock back.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        result = Liveness::Dead;
    else if (errno == EWOULDBLOCK)
        result = Liveness::Live;
    ::close(fd);
    return result;
}

} // namespace

std::filesystem::path windowsDirectory(const std::filesystem::path& dir) {
    return dir / "w";
}

std::filesystem::path windowLockPath(const std::filesystem::path& dir, WindowId id) {
    return windowsDirectory(dir) / (util::hex16(id) + ".lock");
}

std::filesystem::path windowRecordPath(const std::filesystem::path& dir, WindowId id) {
    return windowsDirectory(dir) / (util::hex16(id) + ".rec");
}

std::filesystem::path windowSocketPath(const std::filesystem::path& dir, WindowId id) {
    return windowsDirectory(dir) / (util::hex16(id) + ".sock");
}

std::optional<WindowRecord> readWindowRecord(const std::filesystem::path& dir, WindowId id) {
    const int fd = ::open(windowRecordPath(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    // The spare byte tells a record of exactly the maximum size from a longer one, which is
    // refused below.
    char buf[kMaxRecordSize + 1];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + size, sizeof buf - size);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop just as the end of the file does; the format checks then
        // judge what was read.
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
        if (size == sizeof buf)
            break;
    }
    ::close(fd);
    if (size > kMaxRecordSize)
        return std::nullopt;
    // "pid <decimal>\nclass <name>\n"; a class name holds no newline or NUL.
    const std::string text(buf, size);
    if (text.rfind("pid ", 0) != 0)
        return std::nullopt;
    const auto nl = text.find('\n');
    // The position nl + 1 is at most the text's size, so compare can't throw; if nothing follows
    // the newline it simply finds no match.
    if (nl == std::string::npos || text.compare(nl + 1, 6, "class ") != 0 || text.back() != '\n')
        return std::nullopt;
    WindowRecord record;
    record.id = id;
    long long pid = 0;
    for (std::size_t i = 4; i < nl; ++i) {
        // The size test comes before the multiplication, so a long run of digits is refused before
        // it can overflow pid.
        if (text[i] < '0' || text[i] > '9' || pid > 0x7fffffff)
            return std::nullopt;
        pid = pid * 10 + (text[i] - '0');
    }
    record.pid = static_cast<pid_t>(pid);
    // Skips the newline and "class " (7 characters) and leaves out the final newline. For "pid
    // 42\nclass Foo\n", nl is 6 and the size 17, so 3 characters are taken from position 13:
    // "Foo".
    record.className = text.substr(nl + 7, text.size() - nl - 8);
    if (record.className.size() > kMaxClassNameLength ||
        record.className.find_first_of(std::string("\n\0", 2)) != std::string::npos)
        return std::nullopt;
    return record;
}

void writeWindowRecord(const std::filesystem::path& dir, const WindowRecord& record) {
    const std::string text =
        "pid " + std::to_string(record.pid) + "\nclass " + record.className + "\n";
    try {
        // Callers expect OSError, so the file helper's exception is translated with its error code
        // kept.
        util::replaceFileContents(windowRecordPath(dir, record.id), text);
    } catch (const util::FileError& e) {
        throw OSError(e.code(), std::string("Cannot write the window record ") + e.what());
    }
}

bool forEachLiveWindow(const std::filesystem::path& dir,
                       const std::function<bool(const WindowRecord&)>& visit) {
    // The ids are collected first, so the directory is closed before visit runs and removing files
    // can't disturb the listing. A directory that can't be opened counts as holding no windows.
    std::vector<WindowId> ids;
    if (DIR* d = ::opendir(windowsDirectory(dir).c_str())) {
        while (const dirent* entry = ::readdir(d))
            if (auto id = parseIdName(entry->d_name, ".rec"))
                ids.push_back(*id);
        ::closedir(d);
    }
    // readdir promises no order. The registry hands out ids from a rising counter, so ascending
    // ids give the order of publication.
    std::sort(ids.begin(), ids.end());
    for (WindowId id : ids) {
        const Liveness state = liveness(dir, id);
        // Cleaning up is part of the walk, so when visit stops it early, the dead windows after
        // that point keep their files until a later walk.
        if (state == Liveness::Dead) {
            removeWindowFiles(dir, id);
            continue;
        }
        if (state != Liveness::Live)
            continue;
        auto record = readWindowRecord(dir, id);
        // The owner may have withdrawn its record since the listing, so a missing one is skipped
        // and the walk goes on.
        if (!record)
            continue;
        if (!visit(*record))
            return false;
    }
    return true;
}

} // namespace desktop
