// `--if-wasted PCT[,MIN-SIZE]`: which tables and indexes a run touches, by the space it would
// give back.
#pragma once

#include "wire/SpaceFigures.h"

#include <cstdint>
#include <string>

namespace ffserver::cli {

// A table is packed, an index rebuilt, only when at least `percent` of its size is
// reclaimable and its size is at least `minBytes`.
struct WasteThreshold {
    double percent = 0;
    std::int64_t minBytes = std::int64_t{1} << 20; // 1 MB: smaller ones cost nothing to keep
};

// Reads "PCT" or "PCT,MIN-SIZE": PCT a number from 0 to 100 (a decimal point allowed, an
// optional '%'), MIN-SIZE as parseByteSize reads it (default 1M). Throws UsageError saying
// what is wrong.
WasteThreshold parseWasteThreshold(const std::string& value);

// The share of the figure's size that is reclaimable, in percent; negative when either count
// is not known. 0 for an empty object.
double wastedPercent(const wire::SpaceFigure& figure);

// Why `figure` stays as it is under `threshold`, e.g. "2.1 % wasted, below 20 %" or
// "512 kB, below 1.0 MB"; "" when it crosses the threshold and is worth the run. A figure
// whose size or reclaimable bytes are not known is left alone (the run cannot tell that it
// needs it). Never throws but for memory.
std::string whyLeftAlone(const wire::SpaceFigure& figure, const WasteThreshold& threshold);

// "2.1 %": a percentage as the run's lines and the check table show it.
std::string percentText(double percent);

} // namespace ffserver::cli
