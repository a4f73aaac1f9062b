// Appending values to a message body.
#include "wire/WireWriter.h"

#include "wire/Protocol.h"

#include <stdexcept>

namespace wire {

void WireWriter::u32(std::uint32_t v) {
    // Shifting gives the low byte first whatever the host's byte order: 8712 becomes 08 22 00 00,
    // as WireReader::u32 expects.
    for (int i = 0; i < 4; ++i)
        out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void WireWriter::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void WireWriter::str(const std::string& s) {
    // Refused before the length is written, so a throw here leaves the body unchanged.
    if (s.size() > kMaxStringBytes)
        throw std::length_error("string too long for the protocol");
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

} // namespace wire
