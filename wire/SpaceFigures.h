// How much space a table and its indexes take and how much of it a pack or a rebuild would
// give back: what `ffserver check` shows and what runs with a threshold decide on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// How a figure was obtained, from the most to the least exact.
enum class FigureMethod : std::int32_t {
    Measured = 0,  // every page read (SQLite's dbstat, pgstatindex, pgstattuple)
    Sampled = 1,   // part of the pages read, the rest taken from the visibility map
    Estimated = 3, // worked out from the catalogue's statistics; nothing read
};

// The figures of one table (indexNumber -1) or one of its indexes. -1 in a byte count or a
// permille: not known, or not meaningful for this storage.
struct SpaceFigure {
    std::int32_t indexNumber = -1; // as the dictionary numbers it; -1 for the table itself
    std::string name;              // the index's name; "" for the table
    std::int64_t sizeBytes = -1;   // on disk (a table: its rows' pages, without its indexes)
    // What a pack (the table) or a rebuild (an index) would give back, in bytes.
    std::int64_t reclaimableBytes = -1;
    std::int64_t deadBytes = -1;    // a table: the space of deleted rows not yet freed
    std::int64_t freeBytes = -1;    // a table: free space inside its pages or file
    std::int32_t usedPermille = -1; // how full the pages are (an index: its leaf density)
    FigureMethod method = FigureMethod::Estimated;
    std::int64_t measuredUnixMs = 0; // when, milliseconds since 1970 (UTC)
};

// A table's figures: the table first, then its indexes in number order. `note` says what the
// administrator should know about how they were obtained, e.g. that an extension is missing
// and what to run to measure instead of estimating; "" when nothing.
struct TableSpace {
    std::string table;
    std::vector<SpaceFigure> figures;
    std::string note;
    // When the table's last rebuild and last pack on record finished, milliseconds since 1970
    // (UTC); 0: none on record. Filled by the engine, not by the storage.
    std::int64_t lastRebuildUnixMs = 0;
    std::int64_t lastPackUnixMs = 0;
};

} // namespace wire
