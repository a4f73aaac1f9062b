// The published top-level windows of a desktop: their records, endpoints and liveness locks.
// No Qt, so that the sending side works before an application object exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace desktop {

using WindowId = std::uint64_t;

// What a window publishes about itself.
struct WindowRecord {
    WindowId id = 0;
    std::string className;
    pid_t pid = 0;
};

// The longest class name a record holds, in bytes.
inline constexpr std::size_t kMaxClassNameLength = 255;

// The files of window `id` in the desktop directory `dir`: <dir>/w/<16 hex digits>.{lock,rec,sock}.
std::filesystem::path windowsDirectory(const std::filesystem::path& dir);
std::filesystem::path windowLockPath(const std::filesystem::path& dir, WindowId id);
std::filesystem::path windowRecordPath(const std::filesystem::path& dir, WindowId id);
std::filesystem::path windowSocketPath(const std::filesystem::path& dir, WindowId id);

// Reads the record of window `id`; nullopt when there is none or it is malformed. Throws nothing.
std::optional<WindowRecord> readWindowRecord(const std::filesystem::path& dir, WindowId id);

// Writes the record of a window through a temporary file and a rename, so that an enumeration
// never sees half of one. Throws OSError.
void writeWindowRecord(const std::filesystem::path& dir, const WindowRecord& record);

// Calls `visit` for each live published window of `dir` in enumeration order (the order of
// publication, oldest first) until it returns false. A window is live while its owner holds the
// flock on its lock file; the files of a window whose lock is free are removed, whatever pid its
// record names, since the kernel drops the lock when the owner dies. Blocks only on the file
// system. Returns false when `visit` stopped the walk. Throws nothing itself.
bool forEachLiveWindow(const std::filesystem::path& dir,
                       const std::function<bool(const WindowRecord&)>& visit);

} // namespace desktop
