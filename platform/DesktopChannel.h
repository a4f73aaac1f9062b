// The sending end of the desktop bus: one Unix socket connection per message, the peer's user
// checked with SO_PEERCRED. No Qt.
#pragma once

#include "platform/DesktopFrame.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace desktop {

// True when the process at the other end of the Unix socket `fd` runs as this process's
// effective user. Throws nothing.
bool peerIsSameUser(int fd) noexcept;

// Connects to the endpoint `socketPath`, writes `frame` (a Send frame) and waits for its answer
// for at most `timeout`; a negative `timeout` waits for as long as the endpoint stays open (the
// kernel closes it when its owner ends). Returns the answer's result; nullopt when the endpoint
// cannot be reached, belongs to another user, closes without an answer, answers something else, or
// does not answer in time; getLastError() then says why (ETIMEDOUT for no answer in time, EPERM for
// another user). Blocks up to `timeout`. Throws nothing.
std::optional<std::int64_t> sendFrame(const std::filesystem::path& socketPath, const Frame& frame,
                                      std::chrono::milliseconds timeout) noexcept;

// Connects to `socketPath` and writes `frame` (a Post frame) without waiting for its handling.
// Returns false, with getLastError() set, when it cannot be delivered to the endpoint. Blocks at
// most briefly while the frame is written. Throws nothing.
bool postFrame(const std::filesystem::path& socketPath, const Frame& frame) noexcept;

} // namespace desktop
