// Lays out VS_VERSIONINFO: every block a header, a 0-terminated UTF-16LE key, padding to 4,
// its value, padding to 4, then its children.
#include "resources/VersionResource.h"

#include <cstdio>
#include <stdexcept>

namespace resources {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes version information as nested blocks, built from the innermost outwards. Text passes
// through toUtf16 and putText, and block wraps a key, a value and finished children behind a
// header, so a parent copies its children's bytes unchanged. VersionResource::build makes the
// string entries first, then their table and its parent, then the translation branch, and last the
// root. Malformed text or an oversized block ends the build with an exception.
std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the number of continuation bytes; a stray continuation
        // byte such as 0x80 gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra))
            throw std::invalid_argument("not UTF-8: " + s);
        // Keeps the payload bits of the lead byte. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k) {
            const auto t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((t & 0xC0) != 0x80)
                throw std::invalid_argument("not UTF-8: " + s);
            c = (c << 6) | (t & 0x3F);
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Aligns relative to the vector's start. This stays right after nesting, because block puts each
// child at a multiple of 4.
void pad4(Bytes& b) {
    while (b.size() % 4 != 0)
        b.push_back(0);
}
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putText(Bytes& b, const std::u16string& s) {
    for (char16_t c : s)
        put16(b, c);
    put16(b, 0);
}

// One block. valueLength is in the unit the block type uses (characters for text).
Bytes block(const std::string& key, std::uint16_t type, const Bytes& value,
            std::uint16_t valueLength, const std::vector<Bytes>& children) {
    // Room for the header, which is filled in last because the length is known only then.
    Bytes b(6, 0);
    putText(b, toUtf16(key));
    pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        // Padding goes before a child and not after the last one, so the stored length leaves out
        // trailing padding.
        pad4(b);
        b.insert(b.end(), child.begin(), child.end());
    }
    if (b.size() > 0xFFFF)
        throw std::length_error("version block too long: " + key);
    b[0] = static_cast<std::uint8_t>(b.size());
    b[1] = static_cast<std::uint8_t>(b.size() >> 8);
    b[2] = static_cast<std::uint8_t>(valueLength);
    b[3] = static_cast<std::uint8_t>(valueLength >> 8);
    b[4] = static_cast<std::uint8_t>(type);
    b[5] = static_cast<std::uint8_t>(type >> 8);
    return b;
}

constexpr std::uint16_t kBinary = 0;
constexpr std::uint16_t kText = 1;

} // namespace

Bytes VersionResource::build() const {
    Bytes fixed;
    put32(fixed, 0xFEEF04BD); // signature
    put32(fixed, 0x00010000); // structure version 1.0
    put32(fixed, (std::uint32_t{fileVersion[0]} << 16) | fileVersion[1]);
    put32(fixed, (std::uint32_t{fileVersion[2]} << 16) | fileVersion[3]);
    put32(fixed, (std::uint32_t{productVersion[0]} << 16) | productVersion[1]);
    put32(fixed, (std::uint32_t{productVersion[2]} << 16) | productVersion[3]);
    put32(fixed, 0x3F); // flags mask
    put32(fixed, 0);    // flags
    put32(fixed, 0);    // OS: not a Windows binary
    put32(fixed, 1);    // file type: application
    put32(fixed, 0);    // subtype
    put32(fixed, 0);    // date, high
    put32(fixed, 0);    // date, low

    std::vector<Bytes> entries;
    for (const auto& [key, value] : strings) {
        const std::u16string text = toUtf16(value);
        Bytes v;
        putText(v, text);
        // Counts UTF-16 units and the terminator, so "Corvane" gives 8. Text long enough to wrap
        // the cast also exceeds block's 65535-byte limit and throws.
        entries.push_back(block(key, kText, v, static_cast<std::uint16_t>(text.size() + 1), {}));
    }
    // Eight hex digits and the terminator; the defaults give "040604E4".
    char tableKey[9];
    std::snprintf(tableKey, sizeof tableKey, "%04X%04X", unsigned{language}, unsigned{codePage});
    const Bytes table = block(tableKey, kText, {}, 0, entries);
    const Bytes stringInfo = block("StringFileInfo", kText, {}, 0, {table});

    Bytes translation;
    put16(translation, language);
    put16(translation, codePage);
    const Bytes var = block("Translation", kBinary, translation, 4, {});
    const Bytes varInfo = block("VarFileInfo", kText, {}, 0, {var});

    return block("VS_VERSION_INFO", kBinary, fixed, 52, {stringInfo, varInfo});
}

} // namespace resources
