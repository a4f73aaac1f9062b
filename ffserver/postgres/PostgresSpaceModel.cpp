// Page arithmetic for PostgreSQL's space figures.
#include "ffserver/postgres/PostgresSpaceModel.h"

#include <algorithm>
#include <cmath>

namespace ffserver::pgspace {

namespace {

constexpr std::int64_t kMaxHeapTuplesPerPage = 291; // for 8 kB pages; scaled below
// Space one entry takes on a hash page. hashBuckets divides by it to size the buckets,
// hashPagesFor to fill them.
constexpr std::int64_t kHashItem = 20;              // header, hash code, line pointer

// Rounds up, so a partly filled page counts as a whole one. A divisor of zero or less gives 0, and
// callers that need at least one page apply their own minimum.
std::int64_t ceilDiv(double a, double b) {
    return b > 0 ? static_cast<std::int64_t>(std::ceil(a / b)) : 0;
}

// The smallest power of two at least `n` (n >= 1), as its exponent.
int ceilLog2(std::int64_t n) {
    // Gives 0 for 1, 9 for 512 and 10 for 513. The shift is 64 bits wide and hashBuckets passes
    // values below 2^30, so it cannot overflow.
    int bits = 0;
    while ((std::int64_t{1} << bits) < n)
        ++bits;
    return bits;
}

} // namespace

// The fraction is rounded up first, since the widths are averages: 24.2 bytes become 25, then 32.
std::int64_t maxAlign(double bytes) {
    const auto whole = static_cast<std::int64_t>(std::ceil(bytes));
    return (whole + kMaxAlign - 1) / kMaxAlign * kMaxAlign;
}

// The offset is an expected value, not a real position: each column adds its padding and width
// weighted by how often it is present. An int4 then an int8 give 4 + 4 + 8 = 16 bytes; with the
// int8 null in half the rows, 4 + 0.5 * 12 = 10.
double alignedRowData(const std::vector<ColumnShape>& columns) {
    double offset = 0;
    for (const auto& column : columns) {
        const double present = 1 - column.nullShare;
        const bool shortVarlena = column.length < 0 && column.averageWidth < 127;
        double padding = 0;
        if (!shortVarlena) {
            const double alignment = column.align == 'd'   ? 8
                                     : column.align == 'i' ? 4
                                     : column.align == 's' ? 2
                                                           : 1;
            padding = std::ceil(offset / alignment) * alignment - offset;
        }
        const double width =
            column.length > 0 ? static_cast<double>(column.length) : column.averageWidth;
        offset += present * (padding + width);
    }
    return offset;
}

std::int64_t freshHeapPages(double rows, double perRow, std::int64_t fillfactor,
                            std::int64_t blockSize) {
    if (rows <= 0 || perRow <= 0)
        return 0;
    // A page takes rows while what is left stays above the fillfactor's reserve.
    const double room = static_cast<double>(blockSize - kPageHeader) -
                        static_cast<double>(blockSize * (100 - fillfactor) / 100);
    const double cap = static_cast<double>(kMaxHeapTuplesPerPage * blockSize / 8192);
    // A row wider than the room still gets one page, and very narrow rows stop at the line pointer
    // cap. With 8192-byte pages, fillfactor 100 and 100-byte rows, 8168 / 100 gives 81 a page, so
    // 1000 rows fill 13 pages.
    const double perPage = std::clamp(std::floor(room / perRow), 1.0, cap);
    return ceilDiv(rows, perPage);
}

double entryLiveShare(double live, double dead, double nonHot) {
    // With 80 live rows, 40 dead and half of those not HOT, 100 entries remain and the share is
    // 0.8.
    const double pointed = live + std::max(0.0, dead) * std::clamp(nonHot, 0.0, 1.0);
    // Returning here also keeps the division below from a zero divisor: with no live rows, either
    // every entry is dead or there is none.
    if (live <= 0)
        return pointed > 0 ? 0.0 : 1.0;
    return std::clamp(live / pointed, 0.0, 1.0);
}

double nonHotShare(double deletes, double updates, double hotUpdates) {
    const double all = std::max(0.0, deletes) + std::max(0.0, updates);
    if (all <= 0)
        return 1.0;
    // 10 deletes and 30 updates, 20 of them HOT, give (40 - 20) / 40 = 0.5.
    return std::clamp((all - std::clamp(hotUpdates, 0.0, updates)) / all, 0.0, 1.0);
}

std::int64_t btreePagesFor(double entries, double keyBytes, std::int64_t fillfactor,
                           std::int64_t blockSize) {
    if (entries <= 0)
        return 1; // the metapage alone
    const double usable = static_cast<double>(blockSize - kPageHeader - kBtreeSpecial);
    const double entry = static_cast<double>(
        maxAlign(static_cast<double>(kIndexTupleHeader) + keyBytes) + kLinePointer);
    // A leaf takes entries until its free space falls under the fillfactor's reserve; each
    // leaf but the last also keeps its high key.
    const double reserve = static_cast<double>(blockSize * (100 - fillfactor) / 100);
    // An 8-byte key takes 16 + 4 = 20 bytes, so an 8192-byte page at fillfactor 90 holds (8152 -
    // 819) / 20 = 366 entries, 365 without the high key.
    const double perLeaf = std::max(1.0, std::floor((usable - reserve) / entry) - 1);
    const std::int64_t leaves = std::max<std::int64_t>(1, ceilDiv(entries, perLeaf));
    // A single leaf is its own root and needs no inner page.
    const std::int64_t inner =
        leaves > 1 ? ceilDiv(static_cast<double>(leaves), std::max(2.0, std::floor(usable / entry)))
                   : 0;
    return 1 + leaves + inner;
}

std::int64_t btreePagesScaled(double leaves, double inner, double densityPercent, double liveShare,
                              std::int64_t fillfactor, std::int64_t) {
    // 1000 leaves at 45 percent density with half the entries live need 1000 * 45 * 0.5 / 90 = 250
    // leaves; 10 inner pages then shrink to 3.
    const std::int64_t freshLeaves =
        std::max<std::int64_t>(1, ceilDiv(leaves * densityPercent * std::clamp(liveShare, 0.0, 1.0),
                                          static_cast<double>(fillfactor)));
    const std::int64_t freshInner =
        leaves > 0 ? ceilDiv(inner * static_cast<double>(freshLeaves), leaves) : 0;
    return 1 + freshLeaves + freshInner;
}

std::int64_t hashBuckets(double tuples, std::int64_t fillfactor, std::int64_t blockSize) {
    // The build's target of entries per bucket page, as hash computes it.
    const double perBucket =
        std::max(10.0, std::floor(static_cast<double>(blockSize * fillfactor / 100) /
                                  static_cast<double>(kHashItem)));
    const double wanted = tuples / perBucket;
    if (wanted <= 2.0)
        return 2;
    // Tested before the cast, so that a huge estimate cannot overflow the integer.
    if (wanted >= static_cast<double>(0x40000000))
        return 0x40000000;
    const auto n = static_cast<std::int64_t>(wanted); // as the build truncates it
    const int group = ceilLog2(std::max<std::int64_t>(1, n));
    if (group < 10)
        return std::int64_t{1} << group;
    // Above 512 buckets the table grows by quarters of a doubling.
    const std::int64_t base = std::int64_t{1} << (group - 1);
    const std::int64_t quarter = base >> 2;
    // Subtracting 1 keeps an exact power of two in its own doubling: 1024 gives phase 3 and 1024
    // buckets. For 3257, the base is 2048, the quarter 512 and the phase 2, which makes 3584.
    const std::int64_t phase = ((n - 1) >> (group - 3)) & 3;
    return base + quarter * (phase + 1);
}

std::int64_t hashPagesFor(double estimatedTuples, double entries, std::int64_t fillfactor,
                          std::int64_t blockSize) {
    const std::int64_t buckets = hashBuckets(estimatedTuples, fillfactor, blockSize);
    const double perPage =
        std::floor(static_cast<double>(blockSize - kPageHeader - kHashSpecial) / kHashItem);
    // The estimate sets the buckets and the real entries fill them, taken as evenly spread. If the
    // estimate is too high, the spare buckets still count and overflow stays at 0.
    const std::int64_t overflow =
        std::max<std::int64_t>(0, ceilDiv(std::max(0.0, entries), perPage) - buckets);
    return 2 + buckets + overflow;
}

} // namespace ffserver::pgspace
