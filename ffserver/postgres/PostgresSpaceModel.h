// The page arithmetic behind PostgreSQL's space figures: how many pages a relation takes when
// VACUUM FULL, pg_repack or REINDEX writes it afresh, from what was measured or estimated of
// it. Pure functions of their arguments; none blocks or throws.
#pragma once

#include <cstdint>
#include <vector>

namespace ffserver::pgspace {

// PostgreSQL's page layout (x86-64 and every other platform Debian builds it for).
constexpr std::int64_t kPageHeader = 24;
constexpr std::int64_t kLinePointer = 4;
constexpr std::int64_t kMaxAlign = 8;
constexpr std::int64_t kHeapTupleHeader = 23;
constexpr std::int64_t kIndexTupleHeader = 8;
constexpr std::int64_t kBtreeSpecial = 16;
constexpr std::int64_t kHashSpecial = 16;

// `bytes` rounded up to PostgreSQL's alignment.
std::int64_t maxAlign(double bytes);

// One column of a table as the planner's statistics and the catalogue describe it.
struct ColumnShape {
    std::int64_t length =
        -1;               // pg_attribute.attlen: a fixed length, or -1 / -2 for varlena / cstring
    char align = 'c';     // pg_attribute.attalign: 'c', 's', 'i' or 'd'
    double nullShare = 0; // pg_stats.null_frac
    double averageWidth = 0; // pg_stats.avg_width: bytes of a value that is not null
};

// The bytes an average row's data takes after its header, the columns laid out in their
// order with the padding each one's alignment asks for: a fixed-length value starts at its
// alignment, a short varlena value (under 127 bytes, a one-byte header) is not aligned. A
// null takes no room. The statistics' widths leave the padding out, which on a table of
// mixed widths is a tenth of its size or more.
double alignedRowData(const std::vector<ColumnShape>& columns);

// The heap pages `rows` rows taking `perRow` bytes each (aligned, with their line pointer)
// fill when written afresh at `fillfactor` percent, as VACUUM FULL and pg_repack write them.
std::int64_t freshHeapPages(double rows, double perRow, std::int64_t fillfactor,
                            std::int64_t blockSize);

// The share of an index's entries that point at live rows, for an index with an entry for
// each row version that is not heap-only: `live` and `dead` rows of the table, of whose dead
// rows the share `nonHotShare` left an index entry behind (a delete, an update that was not
// HOT). 1 when nothing is dead.
double entryLiveShare(double live, double dead, double nonHotShare);

// The share of a table's dead rows that left index entries behind, from the table's counters
// since they were last reset: every delete and every update that was not HOT. 1 when the
// counters say nothing.
double nonHotShare(double deletes, double updates, double hotUpdates);

// What a btree rebuild writes, in pages (the metapage, inner pages and leaves), for `entries`
// entries of `keyBytes` key bytes each, not deduplicated, at `fillfactor`; the metapage
// alone for none.
std::int64_t btreePagesFor(double entries, double keyBytes, std::int64_t fillfactor,
                           std::int64_t blockSize);

// What a btree rebuild writes, in pages, for an index whose `leaves` leaf pages are filled to
// `densityPercent` and `inner` inner pages, keeping the share `liveShare` of its entries, at
// `fillfactor`. The inner pages shrink with the leaves.
std::int64_t btreePagesScaled(double leaves, double inner, double densityPercent, double liveShare,
                              std::int64_t fillfactor, std::int64_t blockSize);

// The bucket count a hash index build chooses for `tuples` rows at `fillfactor` (hash's
// default 75): a power of two up to 512 buckets, in quarter steps above.
std::int64_t hashBuckets(double tuples, std::int64_t fillfactor, std::int64_t blockSize);

// What a hash index build writes, in pages: the metapage, the bitmap page, the buckets for
// `estimatedTuples` (the build's own estimate of the table's rows) and the overflow pages
// `entries` entries need beyond them.
std::int64_t hashPagesFor(double estimatedTuples, double entries, std::int64_t fillfactor,
                          std::int64_t blockSize);

} // namespace ffserver::pgspace
