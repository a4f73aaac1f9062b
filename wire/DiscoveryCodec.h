// The UDP discovery datagrams: a client's query and a server's answer.
//
// Query: "FFDQ", version byte. Answer: "FFDA", version byte, TCP port (2 bytes little-endian),
// name length (1 byte), name. The client connects to the answer's source address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

struct DiscoveryAnswer {
    std::uint16_t port = 0;
    std::string serverName; // at most 255 bytes
};

std::vector<std::uint8_t> encodeDiscoveryQuery();
// Whether the datagram is a query this server understands. Reads at most `size` bytes.
bool decodeDiscoveryQuery(const std::uint8_t* data, std::size_t size);

// Names longer than 255 bytes are cut.
std::vector<std::uint8_t> encodeDiscoveryAnswer(const DiscoveryAnswer& answer);
// false for anything but a well-formed answer (port 0 included). Reads at most `size` bytes.
bool decodeDiscoveryAnswer(const std::uint8_t* data, std::size_t size, DiscoveryAnswer& answer);

} // namespace wire
