// A peer's text made fit for one log line.
#include "util/Util.h"

#include <cstdio>

namespace util {

std::string logText(std::string_view text, std::size_t maxBytes) {
    // displayable() escapes every byte that could end or fake a line; the quotes are escaped
    // on top, so that a quoted name cannot close its quotes and go on as the line's own words.
    const std::string shown = displayable(text, maxBytes);
    std::string out;
    out.reserve(shown.size() + 8);
    for (const char c : shown) {
        if (c == '\'' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string singleLine(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    char escape[8];
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace util
