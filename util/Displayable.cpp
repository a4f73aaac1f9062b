// Escaping text that came from outside before it reaches a terminal or a log line.
#include "util/Util.h"

#include <cstdio>

namespace util {

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0Fu;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // Two-byte forms need no test, as the first bytes 0xC0 and 0xC1 were refused above. E0 80 80
    // yields 0 with length 3 and is caught here.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string displayable(std::string_view text, std::size_t maxBytes) {
    // The cut counts bytes and may split a character: E2 82 AC with maxBytes 2 comes out as
    // \xE2\x82... (3 bytes).
    const std::string_view shown = text.substr(0, maxBytes);
    std::string out;
    out.reserve(shown.size());
    char escape[16];
    for (std::size_t at = 0; at < shown.size();) {
        std::uint32_t code = 0;
        const std::size_t length = sequenceLength(shown, at, code);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(shown[at]));
            out += escape;
            // Skips a single byte only, so a valid character right after a bad byte is still
            // recognised.
            ++at;
            continue;
        }
        // Besides controls and separators this takes in the byte order mark and the bidirectional
        // controls, which are invisible or can reorder the text around them.
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x2028 ||
            code == 0x2029 || code == 0xFEFF || (code >= 0x202A && code <= 0x202E) ||
            (code >= 0x2066 && code <= 0x2069)) {
            // Four digits are enough, since the highest code escaped here is 0xFEFF.
            std::snprintf(escape, sizeof escape, code < 0x80 ? "\\x%02X" : "\\u%04X",
                          static_cast<unsigned>(code));
            out += escape;
        } else if (code == '\\') {
            // Doubled so that a literal \x1B in the input cannot be mistaken for an escape written
            // here.
            out += "\\\\";
        } else {
            out.append(shown.substr(at, length));
        }
        at += length;
    }
    if (text.size() > maxBytes)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string displayableLines(std::string_view text, std::size_t maxBytesPerLine) {
    std::string out;
    for (;;) {
        const auto end = text.find('\n');
        // Without a further line break `end` is npos and substr takes the whole rest. Text ending
        // in a break leaves an empty last line, so that break is kept.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out += displayable(line, maxBytesPerLine);
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

} // namespace util
