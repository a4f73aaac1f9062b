// Printing the check table.
#include "ffserver-cli/SpaceReport.h"

#include "ffserver-cli/ByteSize.h"
#include "ffserver-cli/WasteThreshold.h"
#include "ffserver/engine/TaskJson.h"
#include "util/Util.h"

#include <algorithm>
#include <ctime>

namespace ffserver::cli {

namespace {

// "2026-12-15 10:00" (UTC), or "never".
std::string when(std::int64_t unixMs) {
    // Zero and negative times both count as no run, so the epoch itself is not printed as a date.
    if (unixMs <= 0)
        return "never";
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    // gmtime_r gives null when the year does not fit in std::tm, and tm then holds nothing to
    // format.
    if (!::gmtime_r(&seconds, &tm))
        return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// Points into the caller's tables, so sorting moves two pointers and copies no strings; the vector
// must stay unchanged while rows are in use.
struct Row {
    const wire::TableSpace* table;
    const wire::SpaceFigure* figure;
};

} // namespace

void printSpaceTable(const std::vector<wire::TableSpace>& tables, std::FILE* out) {
    std::vector<Row> order;
    for (const auto& table : tables)
        for (const auto& figure : table.figures)
            order.push_back(Row{&table, &figure});
    // Sorting is across tables: an index wasting 5 MB comes above its own table's row wasting 2
    // MB. On equal bytes within one table, the negative index number puts the table's row before
    // index 0.
    std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) {
        if (a.figure->reclaimableBytes != b.figure->reclaimableBytes)
            return a.figure->reclaimableBytes > b.figure->reclaimableBytes;
        if (a.table->table != b.table->table)
            return a.table->table < b.table->table;
        return a.figure->indexNumber < b.figure->indexNumber;
    });

    constexpr std::size_t kColumns = 8;
    std::vector<std::vector<std::string>> rows = {
        {"TABLE", "INDEX", "SIZE", "RECLAIMABLE", "%", "METHOD", "LAST REBUILD", "LAST PACK"}};
    for (const auto& [table, figure] : order) {
        const bool own = figure->indexNumber < 0;
        // The loops below read r[c] unchecked, so these cells, the header row, kColumns and
        // kRightAligned must change together.
        rows.push_back(
            {util::displayable(table->table),
             own ? "-"
                 : util::displayable(std::to_string(figure->indexNumber) + " " + figure->name),
             humanBytes(figure->sizeBytes), humanBytes(figure->reclaimableBytes),
             percentText(wastedPercent(*figure)), figureMethodName(figure->method),
             own ? when(table->lastRebuildUnixMs) : "", own ? when(table->lastPackUnixMs) : ""});
    }
    constexpr bool kRightAligned[kColumns] = {false, false, true, true, true, false, false, false};
    // The header row is measured too, and each width is the column's maximum, so the unsigned
    // subtraction below cannot wrap: widths 4 and 7 give 7, and the shorter cell gets 3 spaces.
    std::size_t widths[kColumns] = {};
    for (const auto& r : rows)
        for (std::size_t c = 0; c < kColumns; ++c)
            widths[c] = std::max(widths[c], util::displayWidth(r[c]));
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            if (c > 0)
                line += "  ";
            if (kRightAligned[c])
                line += std::string(widths[c] - util::displayWidth(r[c]), ' ') + r[c];
            else if (c + 1 < kColumns)
                line += util::paddedToWidth(r[c], widths[c]);
            else
                line += r[c];
        }
        // Index rows end in two empty cells, whose padding and separators would otherwise trail.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
    }
    // Notes keep the order of `tables`, not the sorted order.
    std::vector<std::string> notes;
    for (const auto& table : tables)
        if (!table.note.empty() && std::find(notes.begin(), notes.end(), table.note) == notes.end())
            notes.push_back(table.note);
    for (const auto& note : notes)
        std::fprintf(out, "note: %s\n", util::displayable(note, 4096).c_str());
}

} // namespace ffserver::cli
