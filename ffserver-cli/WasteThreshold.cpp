// Reading the threshold of a run and deciding by it.
#include "ffserver-cli/WasteThreshold.h"

#include "ffserver-cli/ByteSize.h"
#include "ffserver-cli/Commands.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace ffserver::cli {

namespace {

// A plain decimal: digits, at most one point, nothing else (no sign, exponent, "nan" or "inf",
// which strtod would take).
bool plainDecimal(const std::string& text) {
    int points = 0;
    int digits = 0;
    for (const char c : text) {
        if (c == '.')
            ++points;
        else if (std::isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else
            return false;
    }
    // At least one digit is needed, so an empty text and a lone "." both fail. The length cap
    // counts the point too: "100.00000000" has 12 characters and passes, one more zero does not.
    return digits > 0 && points <= 1 && text.size() <= 12;
}

} // namespace

WasteThreshold parseWasteThreshold(const std::string& value) {
    WasteThreshold threshold;
    const auto comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole text. "20%,8M" leaves "20%" here
    // and "8M" for the size below.
    std::string percent = value.substr(0, comma);
    // Only one '%' is dropped, so "20%%" still fails the digit check, and so does "20 %" because
    // of its space.
    if (!percent.empty() && percent.back() == '%')
        percent.pop_back();
    if (!plainDecimal(percent))
        throw UsageError("--if-wasted needs PCT[,MIN-SIZE], a percentage from 0 to 100 first, "
                         "not '" +
                         value + "'");
    threshold.percent = std::strtod(percent.c_str(), nullptr);
    // No lower bound is tested, since plainDecimal has already refused a minus sign.
    if (threshold.percent > 100)
        throw UsageError("--if-wasted: " + percent + " % is more than 100 %");
    // Without a comma, minBytes keeps its default of 1 MB.
    if (comma != std::string::npos) {
        const std::string size = value.substr(comma + 1);
        const auto bytes = parseByteSize(size);
        if (!bytes)
            throw UsageError("--if-wasted: MIN-SIZE must be a size such as 512k, 8M or 1G, not '" +
                             size + "'");
        threshold.minBytes = *bytes;
    }
    return threshold;
}

double wastedPercent(const wire::SpaceFigure& figure) {
    // Tested before the empty size, so that size 0 with an unknown reclaimable count is unknown,
    // not 0 %.
    if (figure.sizeBytes < 0 || figure.reclaimableBytes < 0)
        return -1;
    if (figure.sizeBytes == 0)
        return 0;
    return 100.0 * static_cast<double>(figure.reclaimableBytes) /
           static_cast<double>(figure.sizeBytes);
}

std::string percentText(double percent) {
    if (percent < 0)
        return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", percent);
    return text;
}

std::string whyLeftAlone(const wire::SpaceFigure& figure, const WasteThreshold& threshold) {
    const double percent = wastedPercent(figure);
    if (percent < 0)
        return "its wasted space is not known";
    // Compared as shown, so that a line never says "20.0 % wasted, below 20 %".
    const double shown = std::stod(percentText(percent));
    // stod stops at the " %" of the text. With a limit of 20, 19.96 reads as 20.0 and passes,
    // while 19.94 reads as 19.9 and is left alone.
    if (shown < threshold.percent) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g %%", threshold.percent);
        return percentText(percent) + " wasted, below " + limit;
    }
    // Looked at second, so an object that misses both limits is reported by its percentage. A size
    // equal to minBytes is enough.
    if (figure.sizeBytes < threshold.minBytes)
        return humanBytes(figure.sizeBytes) + ", below " + humanBytes(threshold.minBytes);
    return {};
}

} // namespace ffserver::cli
