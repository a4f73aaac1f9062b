// Appending the protocol's values to a message body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// Appends values to a body: integers little-endian, a string as its 4-byte length and its
// bytes (lists are written by the field codec). Not thread-safe.
class WireWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    // Throws std::length_error beyond kMaxStringBytes.
    void str(const std::string& s);
    void bytes(const std::uint8_t* data, std::size_t size) {
        out_.insert(out_.end(), data, data + size);
    }
    template <std::size_t N> void bytes(const std::array<std::uint8_t, N>& a) {
        bytes(a.data(), N);
    }
    // The body so far; the caller may move it out.
    std::vector<std::uint8_t>& data() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

} // namespace wire
