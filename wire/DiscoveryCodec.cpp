// Encoding and bounded decoding of the discovery datagrams.
#include "wire/DiscoveryCodec.h"

#include "wire/Protocol.h"

#include <cstring>

namespace wire {

// Builds and checks the two datagrams byte by byte, with no state kept between calls. Each decoder
// tests the size before it touches a byte and then insists on the exact length, so a datagram with
// trailing bytes is refused.
std::vector<std::uint8_t> encodeDiscoveryQuery() {
    return {'F', 'F', 'D', 'Q', kProtocolVersion};
}

bool decodeDiscoveryQuery(const std::uint8_t* data, std::size_t size) {
    return size == 5 && std::memcmp(data, "FFDQ", 4) == 0 && data[4] == kProtocolVersion;
}

std::vector<std::uint8_t> encodeDiscoveryAnswer(const DiscoveryAnswer& answer) {
    const std::size_t n = answer.serverName.size() > 255 ? 255 : answer.serverName.size();
    std::vector<std::uint8_t> out{'F', 'F', 'D', 'A', kProtocolVersion};
    // Low byte first: port 12345 (0x3039) goes out as 0x39, 0x30.
    out.push_back(static_cast<std::uint8_t>(answer.port & 0xFF));
    out.push_back(static_cast<std::uint8_t>(answer.port >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), answer.serverName.begin(),
               answer.serverName.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

bool decodeDiscoveryAnswer(const std::uint8_t* data, std::size_t size, DiscoveryAnswer& answer) {
    if (size < 8 || std::memcmp(data, "FFDA", 4) != 0 || data[4] != kProtocolVersion)
        return false;
    const std::uint16_t port = static_cast<std::uint16_t>(data[5] | (data[6] << 8));
    const std::size_t n = data[7];
    // A 3-byte name needs exactly 11 bytes. The caller's answer is filled only after this check,
    // so a refused datagram leaves it unchanged.
    if (port == 0 || size != 8 + n)
        return false;
    answer.port = port;
    answer.serverName.assign(reinterpret_cast<const char*>(data + 8), n);
    return true;
}

} // namespace wire
