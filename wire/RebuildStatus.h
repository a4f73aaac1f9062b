// The status record of a server task, and its fixed 29-byte encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wire {

// The status of a task. Encoded as the 29-byte packed little-endian record the client reads:
// offsets 0..16 rowsTotal, rowsDone, elapsedMs, phase, resultCode; 20 percentDone;
// 24 taskKind; 28 finished (one byte).
struct RebuildStatus {
    std::int32_t rowsTotal = 0;   // rows in the table when the task began
    std::int32_t rowsDone = 0;    // rows processed so far
    std::int32_t elapsedMs = 0;   // time since the task started
    std::int32_t phase = 0;       // see TaskPhase in the server's Task.h
    std::int32_t resultCode = 0;  // the task's own result once finished; 0 while running
    std::int32_t percentDone = 0; // 0..100, never falling, 100 only once finished
    std::int32_t taskKind = 0;    // 1 rebuild index, 2 pack, 3 check
    std::uint8_t finished = 0;    // non-zero once the task has ended, well or not

    static constexpr std::size_t kEncodedSize = 29;
    // The record's bytes. Never throws.
    std::array<std::uint8_t, kEncodedSize> encode() const;
    // Reads exactly kEncodedSize bytes from `bytes`, which the caller has checked are there.
    static RebuildStatus decode(const std::uint8_t* bytes);
};

} // namespace wire
