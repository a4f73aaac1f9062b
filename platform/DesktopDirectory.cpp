// Finds, creates and checks the per-desktop directory of the bus.
#include "platform/DesktopDirectory.h"

#include "platform/DesktopError.h"
#include "util/Util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

namespace {

// FNV-1a: stable across builds and processes, which std::hash is not required to be.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // The loop variable is unsigned so that bytes above 0x7F are not sign-extended, which would
    // change the hash where plain char is signed. The multiplication wraps modulo 2^64, as the
    // hash expects.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// ":1.0" -> ":1", "host:1.2" -> "host:1"; anything else stays as it is.
std::string withoutScreen(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos)
        return display;
    const auto dot = display.find('.', colon);
    if (dot == std::string::npos)
        return display;
    for (std::size_t i = dot + 1; i < display.size(); ++i)
        if (display[i] < '0' || display[i] > '9')
            return display;
    return display.substr(0, dot);
}

} // namespace

std::string currentDisplayName() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0')
        return std::string("wayland:") + wayland;
    const char* x = std::getenv("DISPLAY");
    if (x != nullptr && *x != '\0')
        return withoutScreen(x);
    return "none";
}

std::filesystem::path desktopDirectoryFor(const std::filesystem::path& runtimeDir,
                                          const std::string& display, uid_t uid) {
    // Processes meet only if they build this key byte for byte alike, so a change to its format
    // moves the bus to another directory. For example, user 1000 on display :1 hashes
    // "uid=1000;display=:1".
    const std::string key = "uid=" + std::to_string(uid) + ";display=" + display;
    return runtimeDir / "corvane-bus" / util::hex16(fnv1a(key));
}

void ensurePrivateDirectory(const std::filesystem::path& dir) {
    // An existing entry is no error here, since another process may have just made it; the checks
    // below decide whether it is accepted. Only the last path component is created, so the parent
    // must exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // errno is copied first because building the message may overwrite it.
        const int err = errno;
        throw OSError(err, "Cannot create the desktop bus directory " + dir.string() + ": " +
                               std::strerror(err));
    }
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and the link test below
    // could not succeed.
    if (::lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        throw OSError(err, "Cannot inspect the desktop bus directory " + dir.string() + ": " +
                               std::strerror(err));
    }
    std::string problem;
    if (S_ISLNK(st.st_mode))
        problem = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        problem = "it is not a directory";
    else if (st.st_uid != ::geteuid())
        problem = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & 077) != 0)
        problem = "other users have access to it";
    if (!problem.empty())
        throw OSError(EACCES, "The desktop bus directory " + dir.string() +
                                  " is not safe to use: " + problem);
}

std::filesystem::path desktopDirectory() {
    const uid_t uid = ::geteuid();
    std::filesystem::path base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        base = runtime;
    } else {
        base = "/tmp/corvane-bus-" + std::to_string(uid);
        static std::once_flag warned;
        std::call_once(warned, [&] {
            std::fprintf(stderr,
                         "corvane: XDG_RUNTIME_DIR is not set; the desktop bus uses %s instead\n",
                         base.c_str());
        });
        // Names in /tmp can be taken by other users, so this base gets the same checks as the
        // levels below it.
        ensurePrivateDirectory(base);
    }
    const auto dir = desktopDirectoryFor(base, currentDisplayName(), uid);
    // The parent goes first, because mkdir does not create missing parents and each level needs
    // its own check.
    ensurePrivateDirectory(dir.parent_path());
    ensurePrivateDirectory(dir);
    return dir;
}

} // namespace desktop
