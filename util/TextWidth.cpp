// How many terminal columns a UTF-8 text takes, for tables printed on a terminal.
#include "util/Util.h"

namespace util {

namespace {

// The code point starting at text[i] and its length in bytes; a byte that starts no valid
// sequence counts as one character of its own (U+FFFD, one column).
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    length = 1;
    int more = 0;
    char32_t cp = 0;
    if (b < 0x80)
        return b;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        cp = b & 0x07;
    } else {
        return 0xFFFD;
    }
    if (text.size() - i <= static_cast<std::size_t>(more))
        return 0xFFFD;
    for (int k = 1; k <= more; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    length = static_cast<std::size_t>(more) + 1;
    return cp;
}

bool isCombining(char32_t cp) noexcept {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
           (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
           (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200B || cp == 0x200C || cp == 0x200D ||
           (cp >= 0xFE00 && cp <= 0xFE0F);
}

// East Asian wide and fullwidth characters, and the emoji, take two columns.
bool isWide(char32_t cp) noexcept {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
           (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

} // namespace

std::size_t displayWidth(std::string_view text) noexcept {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t cp = decode(text, i, length);
        i += length;
        if (isCombining(cp))
            continue;
        width += isWide(cp) ? 2 : 1;
    }
    return width;
}

std::string paddedToWidth(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t has = displayWidth(text);
    if (has < width)
        out.append(width - has, ' ');
    return out;
}

} // namespace util
