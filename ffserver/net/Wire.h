// Bounded reading and writing of message bodies: integers, strings, byte blocks, lists.
#pragma once

#include "ffserver/net/Protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ffserver::net {

// A body that does not decode: too short, too long, or a value out of its range.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends values to a body.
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
    void strings(const std::vector<std::string>& list);
    std::vector<std::uint8_t>& data() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// Reads values from a body; every read is checked against what is left and throws
// ProtocolError when it would overrun. Never reads outside the body.
class WireReader {
public:
    explicit WireReader(const std::vector<std::uint8_t>& body)
        : p_(body.data()), left_(body.size()) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::string str();
    template <std::size_t N> std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> a{};
        take(a.data(), N);
        return a;
    }
    std::vector<std::string> strings();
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

} // namespace ffserver::net
