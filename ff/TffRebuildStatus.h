// The 29-byte record a task-status query fills.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ff {

#pragma pack(push, 1)
// Packed, no padding, little-endian fields as the server sends them. The tool reads only
// percentDone (offset 20) and finished (offset 28); the other fields are the server's own
// account of the task (see wire::RebuildStatus).
struct TffRebuildStatus {
    std::int32_t rowsTotal;   // offset 0: rows in the table when the task began
    std::int32_t rowsDone;    // offset 4: rows processed so far
    std::int32_t elapsedMs;   // offset 8: time since the task started
    std::int32_t phase;       // offset 12: the server's phase number
    std::int32_t resultCode;  // offset 16: the task's own result once finished
    std::int32_t percentDone; // offset 20: 0..100
    std::int32_t taskKind;    // offset 24: 1 rebuild index, 2 pack
    std::uint8_t finished;    // offset 28: non-zero once the task has ended
};
#pragma pack(pop)

static_assert(sizeof(TffRebuildStatus) == 29);
static_assert(offsetof(TffRebuildStatus, percentDone) == 20);
static_assert(offsetof(TffRebuildStatus, finished) == 28);

} // namespace ff
