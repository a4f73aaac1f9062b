// Reads the string table of a version resource with the fixed layout our About box expects.
#include "aboutbox/ReadVersionInfo.h"

#include "platform/ResourceReader.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace aboutbox {
namespace {

// Turns a version resource into Key=Value lines by reading at fixed offsets rather than walking
// the block tree. ReadVersionInfo fetches the resource and checks its root key, then hands the
// bytes to ParseStringTable, which checks the child key and steps through the entries. Texts pass
// through readText, which stops at a given end and converts to UTF-8.
constexpr std::size_t kRootKey = 6;
constexpr std::size_t kStringFileInfoKey = 98;
// "StringFileInfo" with its 0 character takes 15 units, or 30 bytes, so the table follows at 98 +
// 30 = 128.
constexpr std::size_t kTableLength = 128;
constexpr std::size_t kFirstEntry = 152;

constexpr std::size_t roundUp4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Low byte first; the caller must make sure that `at` + 1 lies inside the data.
std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A 0-terminated UTF-16LE text read from `at`, never past `end`.
struct Text {
    std::string utf8;
    std::size_t units = 0;   // UTF-16 code units before the 0 character (or before `end`)
    bool terminated = false; // the 0 character lies before `end`
};

Text readText(std::span<const std::uint8_t> data, std::size_t at, std::size_t end) {
    Text text;
    end = std::min(end, data.size());
    std::size_t p = at;
    auto unitAt = [&](std::size_t q) -> std::optional<char16_t> {
        // Testing q >= end first keeps the unsigned subtraction from wrapping.
        if (q >= end || end - q < 2)
            return std::nullopt;
        return static_cast<char16_t>(read16(data, q));
    };
    while (auto unit = unitAt(p)) {
        if (*unit == 0) {
            text.terminated = true;
            break;
        }
        p += 2;
        char32_t c = *unit;
        if (c >= 0xD800 && c <= 0xDBFF) {
            auto low = unitAt(p);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
                p += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(text.utf8, c);
    }
    // Counted in code units, not characters, because ParseStringTable derives the value's offset
    // from it.
    text.units = (p - at) / 2;
    return text;
}

// True when the text at `at` is exactly `key`, its 0 character inside the data.
bool isKey(std::span<const std::uint8_t> data, std::size_t at, std::string_view key) {
    const Text text = readText(data, at, data.size());
    return text.terminated && text.utf8 == key;
}

} // namespace

EUnrecognisedVersionBlock::EUnrecognisedVersionBlock()
    : std::runtime_error("Unrecognised version block") {}

void ParseStringTable(std::span<const std::uint8_t> data, std::vector<std::string>& list) {
    if (!isKey(data, kStringFileInfoKey, "StringFileInfo"))
        throw EUnrecognisedVersionBlock();
    // Cleared after the key check, so a throw leaves the caller's list as it was.
    list.clear();
    if (data.size() < kTableLength + 2)
        return;
    // The table's own length bounds the walk; the resource's size bounds it further.
    const std::size_t end = std::min(kTableLength + read16(data, kTableLength), data.size());
    std::size_t s = kFirstEntry;
    while (s < end && end - s >= 6) {
        const std::size_t length = read16(data, s);
        if (length == 0 || length > end - s)
            break;
        const std::size_t entryEnd = s + length;
        const Text key = readText(data, s + 6, entryEnd);
        // The value starts at the next multiple of 4 after the key's 0 character. For FileVersion
        // at s = 152 that is 152 + 6 + 24 = 182, rounded up to 184.
        const std::size_t v = roundUp4(s + 6 + 2 * (key.units + 1));
        std::string line = key.utf8;
        line += '=';
        if (v < entryEnd)
            line += readText(data, v, entryEnd).utf8;
        list.push_back(std::move(line));
        // The length is at least 1 here, so `s` moves forward on each pass and the loop ends.
        s = roundUp4(entryEnd);
    }
}

std::vector<std::string> ReadVersionInfo(const std::string& fileName) {
    std::vector<std::string> list;
    if (fileName.empty())
        return list;
    auto resource = platform::ReadResource(fileName, platform::kResourceTypeVersion, 1);
    if (!resource)
        return list;
    // A wrong root key gives an empty list, while a wrong child key makes ParseStringTable throw.
    if (!isKey(*resource, kRootKey, "VS_VERSION_INFO"))
        return list;
    ParseStringTable(*resource, list);
    return list;
}

} // namespace aboutbox
