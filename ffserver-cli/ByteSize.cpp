// Reading and writing byte counts with units.
#include "ffserver-cli/ByteSize.h"

#include <cctype>
#include <cstdio>

namespace ffserver::cli {

// Converts typed sizes to byte counts and byte counts to short text, both in steps of 1024. The
// two are not inverses: humanBytes rounds and may print a fraction, while parseByteSize takes
// whole numbers only and refuses "12.4 MB" at the point.
std::optional<std::int64_t> parseByteSize(std::string_view text) {
    std::size_t i = 0;
    std::int64_t number = 0;
    constexpr std::int64_t kMost = std::int64_t{1} << 62;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        number = number * 10 + (text[i] - '0');
        if (number > kMost)
            return std::nullopt;
        ++i;
    }
    // No leading digit: empty text, "MB" and "-5" all end here.
    if (i == 0)
        return std::nullopt;
    std::string_view unit = text.substr(i);
    int shift = 0;
    if (!unit.empty()) {
        switch (std::tolower(static_cast<unsigned char>(unit[0]))) {
        case 'k':
            shift = 10;
            break;
        case 'm':
            shift = 20;
            break;
        case 'g':
            shift = 30;
            break;
        case 't':
            shift = 40;
            break;
        case 'b':
            shift = 0;
            break;
        default:
            return std::nullopt;
        }
        unit.remove_prefix(1);
        // "8MB": the B after a unit; a bare "B" stands alone.
        if (shift > 0 && !unit.empty() && std::tolower(static_cast<unsigned char>(unit[0])) == 'b')
            unit.remove_prefix(1);
        // Anything left over makes the size invalid: "8MiB" stops at the 'i', and "8BB" at its
        // second B.
        if (!unit.empty())
            return std::nullopt;
    }
    // The limit is shifted down instead of the number up, so the test itself cannot overflow. For
    // "8M" the shift is 20: 8 is compared with 2^42, and the result is 8388608.
    if (number > (kMost >> shift))
        return std::nullopt;
    return number << shift;
}

std::string humanBytes(std::int64_t bytes) {
    if (bytes < 0)
        return "?";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // The first division happens here, so unit 0 already means kB: 1536 gives 1.5 and prints "1.5
    // kB".
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024;
        ++unit;
    }
    // From 9.95 on, one decimal would print "10.0", so 10189 bytes become "10 kB". 1048575 bytes
    // are 1023.999 kB, which would round to 1024, and print as "1.0 MB".
    char text[32];
    // Below 10 one decimal; a figure that rounds to 1024 moves to the next unit's "1.0".
    if (value < 9.95)
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    else if (value < 1023.5 || unit + 1 == sizeof kUnits / sizeof kUnits[0])
        std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "1.0 %s", kUnits[unit + 1]);
    return text;
}

} // namespace ffserver::cli
