// Hexadecimal text for bytes and numbers, and back.
#include "util/Util.h"

namespace util {

namespace {

// Converts between bytes or 64-bit numbers and hexadecimal text. Both writers take their digits
// from this table, so output is lower case, while reading goes through hexDigitValue and accepts
// either case.
constexpr char kDigits[] = "0123456789abcdef";

} // namespace

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
    std::string s;
    s.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 15]);
    }
    return s;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The even length checked above keeps i + 1 in range.
        const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        // One bad digit discards the bytes gathered so far; empty text gives an empty vector, not
        // nullopt.
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

std::string hex16(std::uint64_t value) {
    std::string s(16, '0');
    // Fills from the right, four bits a step: 0x1f writes 'f', then '1', then zeros.
    for (int i = 15; i >= 0; --i, value >>= 4)
        s[static_cast<std::size_t>(i)] = kDigits[value & 15];
    return s;
}

} // namespace util
