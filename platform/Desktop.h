// What the desktop bus offers: registered messages, a global atom table, the top-level windows
// of the desktop, and sending and posting messages to them. One bus per user and display, kept in
// a private directory (see DesktopDirectory.h).
//
// The calls that report failure by a zero result set the thread's last error (getLastError()),
// which raiseLastOSError() turns into the operating-system error.
#pragma once

#include "platform/DesktopActivation.h"
#include "platform/DesktopDeliveryHold.h"
#include "platform/DesktopError.h"
#include "platform/DesktopNames.h"
#include "platform/DesktopWindow.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace desktop {

using Atom = std::uint16_t;

// How long sendMessage waits for a window's answer before it counts the window as not answering.
inline constexpr std::chrono::milliseconds kSendTimeout{2000};

// The number of the message registered under `name` (0xC000-0xFFFF), the same in every process of
// the desktop; names are compared with letters A-Z and a-z taken as equal. Returns 0, with the
// last error set, for an empty name, a name longer than 255 bytes, a full table, or an I/O
// failure. Blocks briefly on the registry lock. Throws nothing.
std::uint32_t registerWindowMessage(std::string_view name) noexcept;

// Adds `name` to the desktop's atom table, or counts one more reference to the atom that has it
// (letter case ignored as above). Returns the atom (0xC000-0xFFFF), or 0 with the last error set
// (EINVAL for an empty name or one longer than 255 bytes). Throws nothing.
Atom globalAddAtom(std::string_view name) noexcept;

// Drops one reference to `atom`; the atom is removed with its last reference. Returns false, with
// the last error set, when there is no such atom. Throws nothing.
bool globalDeleteAtom(Atom atom) noexcept;

// Copies the name of `atom` into `buffer` (`size` bytes), cut to size - 1 bytes and terminated
// with a NUL, and returns the number of bytes copied without the NUL. Returns 0, with the last
// error set, when there is no such atom (ENOENT), when `size` is 0 or on an I/O failure. Throws
// nothing.
std::size_t globalGetAtomName(Atom atom, char* buffer, std::size_t size) noexcept;

// Calls `visit` for each live top-level window of the desktop in enumeration order (the order in
// which they were published, oldest first) until it returns false. Returns false when `visit`
// stopped the walk or the bus directory cannot be used (last error set). What `visit` throws
// passes through.
bool enumWindows(const std::function<bool(WindowId)>& visit);

// Copies the class name of `window` into `buffer` like globalGetAtomName: at most size - 1
// bytes and a NUL. Returns the bytes copied, or 0 with the last error set when the window is
// gone. Throws nothing.
std::size_t getClassName(WindowId window, char* buffer, std::size_t size) noexcept;

// Sends a message to `window` and waits for its answer, at most `timeout`: the window handles it
// only when its GUI thread runs its event loop. Returns true and stores the window's result in
// `*result` (when not null); returns false, with the last error set, when the window is gone,
// belongs to another user or does not answer in time (ETIMEDOUT). Blocks up to `timeout`. Throws
// nothing.
bool sendMessageTimeout(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                        std::int64_t lParam, std::chrono::milliseconds timeout,
                        std::int64_t* result) noexcept;

// Sends a message to `window` and waits for its answer for as long as the window lives: no clock
// ends the wait, only the answer or the window's end (its owner ended or withdrew it), which
// returns false with the last error set. Blocks, possibly for long: a busy owner answers when it
// is done. Throws nothing.
bool sendMessageWhileAlive(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                           std::int64_t lParam, std::int64_t* result) noexcept;

// sendMessageTimeout with kSendTimeout; the window's result, or 0 when it did not answer.
std::int64_t sendMessage(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                         std::int64_t lParam) noexcept;

// Queues a message for `window` without waiting for it to be handled. Returns false, with the
// last error set, when it cannot be delivered. Throws nothing.
bool postMessage(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                 std::int64_t lParam) noexcept;

} // namespace desktop
