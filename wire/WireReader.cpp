// Bounded reading of values from a message body.
#include "wire/WireReader.h"

#include "wire/Protocol.h"

#include <cstring>

namespace wire {

void WireReader::take(std::uint8_t* out, std::size_t n) {
    // Checked before anything moves, so a refused read leaves p_ and left_ as they were.
    if (n > left_)
        throw ProtocolError("message body ends early");
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
}

std::uint8_t WireReader::u8() {
    std::uint8_t v;
    take(&v, 1);
    return v;
}

std::uint32_t WireReader::u32() {
    std::uint8_t b[4];
    take(b, 4);
    // Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more would
    // overflow at << 24. Bytes 08 22 00 00 give 0x2208, 8712.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t WireReader::u64() {
    // Two statements, because operands of one expression may be evaluated in either order, which
    // could swap the halves.
    const std::uint64_t lo = u32();
    const std::uint64_t hi = u32();
    return lo | (hi << 32);
}

std::string WireReader::str() {
    const std::uint32_t n = u32();
    if (n > kMaxStringBytes)
        throw ProtocolError("string too long (" + std::to_string(n) + " bytes)");
    // Tested before the string is built, so a false length cannot cause a large allocation.
    if (n > left_)
        throw ProtocolError("message body ends early");
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
}

std::uint32_t WireReader::count(std::size_t minItemBytes) {
    const std::uint32_t n = u32();
    // Dividing avoids the overflow n * minItemBytes could have. With 10 bytes left and 4-byte
    // items, 2 passes and 3 throws.
    if (n > kMaxListItems || (minItemBytes > 0 && n > left_ / minItemBytes))
        throw ProtocolError("list count out of range (" + std::to_string(n) + ")");
    return n;
}

void WireReader::end() const {
    if (left_ != 0)
        throw ProtocolError("message body has " + std::to_string(left_) + " bytes too many");
}

} // namespace wire
