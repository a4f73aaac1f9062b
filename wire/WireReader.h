// Bounded reading of the protocol's values from a message body.
#pragma once

#include "wire/ProtocolError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// Reads values from a body; every read is checked against what is left and throws
// ProtocolError when it would overrun. Never reads outside the body, which must outlive the
// reader. Not thread-safe.
class WireReader {
public:
    explicit WireReader(const std::vector<std::uint8_t>& body)
        : p_(body.data()), left_(body.size()) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    // Throws ProtocolError beyond kMaxStringBytes.
    std::string str();
    template <std::size_t N> std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> a{};
        take(a.data(), N);
        return a;
    }
    // A list count, checked against kMaxListItems and against the bytes left (each item
    // takes at least `minItemBytes`).
    std::uint32_t count(std::size_t minItemBytes);
    // Throws ProtocolError when bytes are left over.
    void end() const;

private:
    void take(std::uint8_t* out, std::size_t n);
    const std::uint8_t* p_;
    std::size_t left_;
};

} // namespace wire
