// Where the desktop bus of the current user and display lives on disk.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace desktop {

// The display that names the desktop: "wayland:<WAYLAND_DISPLAY>" when that is set, else the X
// display of DISPLAY without its screen number (":1" and ":1.0" are one desktop), else "none".
// Reads the environment on every call; does not block; throws nothing.
std::string currentDisplayName();

// The directory of the bus of `uid` on `display` below `runtimeDir`:
// <runtimeDir>/corvane-bus/<16 hex digits of a hash of uid and display>. Pure; throws nothing.
std::filesystem::path desktopDirectoryFor(const std::filesystem::path& runtimeDir,
                                          const std::string& display, uid_t uid);

// The directory of the bus of this process's user and display, created when missing. The base is
// $XDG_RUNTIME_DIR, or /tmp/corvane-bus-<uid> with a warning on stderr (once per process) when
// that is unset or not absolute. Every directory of ours on the way is created with mode 0700
// and must be a real directory (never a symlink), owned by this user, with no access for group or
// others. Blocks only on the file system. Throws OSError when a directory cannot be made or is
// not safe to use.
std::filesystem::path desktopDirectory();

// Creates `dir` with mode 0700 when missing, then checks it as above. Throws OSError.
void ensurePrivateDirectory(const std::filesystem::path& dir);

} // namespace desktop
