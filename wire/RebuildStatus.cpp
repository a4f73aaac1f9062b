// The 29-byte little-endian task status record, as the client reads it.
#include "wire/RebuildStatus.h"

namespace wire {

namespace {

// Writes the low byte first whatever the host's own byte order: -2 becomes FE FF FF FF.
void putInt32(std::uint8_t* out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::int32_t getInt32(const std::uint8_t* in) {
    std::uint32_t bits = 0;
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would overflow when moved up 24 bits.
    for (int i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

} // namespace

std::array<std::uint8_t, RebuildStatus::kEncodedSize> RebuildStatus::encode() const {
    std::array<std::uint8_t, kEncodedSize> out{};
    // The offsets here and in decode() must change together; seven 4-byte integers fill bytes 0 to
    // 27, which leaves index 28 for the flag.
    putInt32(&out[0], rowsTotal);
    putInt32(&out[4], rowsDone);
    putInt32(&out[8], elapsedMs);
    putInt32(&out[12], phase);
    putInt32(&out[16], resultCode);
    putInt32(&out[20], percentDone);
    putInt32(&out[24], taskKind);
    out[28] = finished;
    return out;
}

// Takes the values as they come, with no range check, so a percentage above 100 passes through
// unchanged.
RebuildStatus RebuildStatus::decode(const std::uint8_t* bytes) {
    RebuildStatus status;
    status.rowsTotal = getInt32(bytes);
    status.rowsDone = getInt32(bytes + 4);
    status.elapsedMs = getInt32(bytes + 8);
    status.phase = getInt32(bytes + 12);
    status.resultCode = getInt32(bytes + 16);
    status.percentDone = getInt32(bytes + 20);
    status.taskKind = getInt32(bytes + 24);
    status.finished = bytes[28];
    return status;
}

} // namespace wire
