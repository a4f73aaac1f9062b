// Space figures of a PostgreSQL table: pgstattuple where installed, else the catalogue.
#include "ffserver/postgres/PostgresSpace.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/postgres/PostgresSpaceModel.h"
#include "ffserver/postgres/PostgresStorage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace ffserver {

namespace {

using namespace pgspace;

// The table, its fillfactor, the planner's row count (-1: never counted), the block size,
// its TOAST table (0: none).
constexpr const char* kTable =
    "SELECT c.oid, COALESCE((SELECT option_value::int FROM pg_options_to_table(c.reloptions) "
    "WHERE option_name = 'fillfactor'), 100), c.reltuples::bigint, "
    "current_setting('block_size')::bigint, c.reltoastrelid "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'm')";

// The valid indexes in the dictionary's order (primary key first, then by name), each with
// its access method, fillfactor (hash's default 75, btree's 90), whether it is unique and
// partial, the average width of its key (the statistics' where analysed, else the type's
// fixed length; null for an expression or a key of unknown width) and the statistics' count
// of distinct values of its first column (null: not analysed).
constexpr const char* kIndexes =
    "SELECT ci.oid, ci.relname, am.amname, "
    "COALESCE((SELECT option_value::int FROM pg_options_to_table(ci.reloptions) "
    "WHERE option_name = 'fillfactor'), CASE am.amname WHEN 'hash' THEN 75 ELSE 90 END), "
    "i.indisunique, i.indpred IS NOT NULL, "
    "(SELECT CASE WHEN bool_and(k.attnum > 0 AND (s.avg_width IS NOT NULL OR t.typlen > 0)) "
    "THEN sum(COALESCE((1 - s.null_frac) * s.avg_width, t.typlen)) END "
    "FROM unnest(i.indkey::int2[]) AS k(attnum) "
    "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
    "LEFT JOIN pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_stats s ON s.schemaname = $2 AND s.tablename = $3 AND s.attname = a.attname "
    "AND NOT s.inherited), "
    "(SELECT s.n_distinct FROM pg_attribute a JOIN pg_stats s ON s.schemaname = $2 "
    "AND s.tablename = $3 AND s.attname = a.attname AND NOT s.inherited "
    "WHERE a.attrelid = i.indrelid AND a.attnum = i.indkey[0]) "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid JOIN pg_am am ON am.oid = ci.relam "
    "WHERE i.indrelid = $1::oid AND i.indisvalid AND i.indisready AND i.indislive "
    "ORDER BY i.indisprimary DESC, ci.relname";

// Where pgstattuple is installed, whether we may run the two functions every measure calls,
// who we are, and whether we may run its functions for hash and GIN indexes.
constexpr const char* kExtension =
    "SELECT n.nspname, "
    "has_function_privilege(format('%I.pgstattuple_approx(regclass)', n.nspname), 'EXECUTE') "
    "AND has_function_privilege(format('%I.pgstatindex(regclass)', n.nspname), 'EXECUTE'), "
    "current_user, "
    "has_function_privilege(format('%I.pgstathashindex(regclass)', n.nspname), 'EXECUTE'), "
    "has_function_privilege(format('%I.pgstatginindex(regclass)', n.nspname), 'EXECUTE') "
    "FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
    "WHERE e.extname = 'pgstattuple'";

// A table's row counters as they are now (not as of the last ANALYZE): live and dead rows,
// and since the counters were last reset, updates, HOT updates and deletes.
constexpr const char* kCounters =
    "SELECT n_live_tup, n_dead_tup, n_tup_upd, n_tup_hot_upd, n_tup_del "
    "FROM pg_stat_all_tables WHERE relid = $1::oid";

// The catalogue's view of the table's columns, in their order: length, alignment, and the
// planner's null share and average width (NULL where the column has no statistics).
constexpr const char* kTableEstimate =
    "SELECT a.attlen, a.attalign, s.null_frac, s.avg_width "
    "FROM pg_attribute a LEFT JOIN pg_stats s "
    "ON s.schemaname = $2 AND s.tablename = $3 AND s.attname = a.attname AND NOT s.inherited "
    "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// The sizes of the table: all of it without its indexes, its heap, its TOAST table and the
// TOAST table's index (0 when it has none), and that index. Reading them waits for another
// session's exclusive lock, as a read of the table would.
constexpr const char* kSizes =
    "SELECT pg_table_size(c.oid), pg_relation_size(c.oid), "
    "COALESCE(pg_relation_size(NULLIF(c.reltoastrelid, 0)), 0), "
    "COALESCE(pg_relation_size(ti.indexrelid), 0), ti.indexrelid "
    "FROM pg_class c LEFT JOIN pg_index ti ON ti.indrelid = c.reltoastrelid "
    "WHERE c.oid = $OID";

// What a GIN index rebuild keeps of the part of its posting lists that points at dead rows:
// posting lists are compressed as gaps between row addresses, and the gaps of the entries
// that stay widen, so less than the dead rows' share goes.
constexpr double kGinDeadKept = 0.3;

double real(const std::string& text) {
    // pgstatindex gives NaN for an index without leaf pages.
    if (text.empty() || text == "NaN")
        return 0;
    return std::strtod(text.c_str(), nullptr);
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t wholeNumber(const std::string& text, std::int64_t low, std::int64_t high) {
    return std::clamp(parseInteger(text), low, high);
}

// `oid` as a literal for SQL that must be cancellable (run without parameters): digits only,
// as the catalogue gave it; "" for anything else.
std::string oidLiteral(const std::string& oid) {
    if (oid.empty() ||
        !std::all_of(oid.begin(), oid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return "'" + oid + "'::oid";
}

// A table's row counters; `known` false when the statistics hold nothing of it (never
// written since they were reset).
struct Counters {
    bool known = false;
    double live = 0;
    double dead = 0;
    double nonHot = 1; // the share of dead rows that left index entries
};

// The table, its TOAST table and what is known of their rows.
struct Heap {
    std::string oid;
    std::string schema;
    std::string name;
    std::int64_t fillfactor = 100;
    double plannerRows = -1; // -1: never counted
    std::int64_t blockSize = 8192;
    std::string toastOid; // "0": none
    std::string toastIndexOid;
    // Sizes in bytes.
    std::int64_t tableSize = 0; // heap, TOAST and their forks
    std::int64_t heapSize = 0;
    std::int64_t toastSize = 0;
    std::int64_t toastIndexSize = 0;
    Counters counters;
    Counters toastCounters;
    // The rows the heap holds: measured (pgstattuple) where it was, else the counters.
    bool rowsKnown = false;
    double liveRows = 0;
    double deadRows = 0;
};

// One index of the table.
struct Index {
    std::string oid;
    std::string name;
    std::string method; // its access method: btree, hash, gin, ...
    std::int64_t fillfactor = 90;
    std::int32_t number = -1;
    bool unique = false;
    bool partial = false;
    double keyBytes = -1; // -1: not known
    double distinct = 0;  // the statistics' n_distinct of its first column; 0: not known
};

// The connection a measure runs its statements on.
class Measure {
public:
    Measure(TaskProgress& progress, std::chrono::milliseconds every)
        : progress_(progress), every_(every) {}

    // Runs one catalogue query (quick, locks no table); nothing with lastError() set.
    std::optional<PostgresRows> read(const std::string& sql,
                                     const std::vector<std::string>& params) {
        auto rows = db->query(sql, params);
        if (!rows)
            error_ = db->error();
        return rows;
    }
    // Runs one statement that reads relation `oid`'s pages, given as `sql` with "$OID" where
    // the oid goes; cancelled when the task stops; nothing with lastError() set.
    std::optional<PostgresRows> scan(std::string sql, const std::string& oid) {
        const std::string literal = oidLiteral(oid);
        if (literal.empty()) {
            error_ = PostgresError("", "not an oid: " + oid, false);
            return std::nullopt;
        }
        for (auto at = sql.find("$OID"); at != std::string::npos; at = sql.find("$OID", at))
            sql.replace(at, 4, literal);
        auto rows = db->queryWatched(sql, every_, [this] { return progress_.stopRequested(); });
        if (!rows)
            error_ = db->error();
        return rows;
    }
    const PostgresError& lastError() const { return error_; }

    std::unique_ptr<PostgresConnection> db;

private:
    TaskProgress& progress_;
    const std::chrono::milliseconds every_;
    PostgresError error_;
};

// The counters of relation `oid` ("0": none). False on failure, with m.lastError() set.
bool readCounters(Measure& m, const std::string& oid, Counters& counters) {
    if (oid.empty() || oid == "0")
        return true;
    const auto rows = m.read(kCounters, {oid});
    if (!rows)
        return false;
    if (rows->size() == 0)
        return true;
    counters.live = std::max(0.0, real(rows->text(0, 0)));
    counters.dead = std::max(0.0, real(rows->text(0, 1)));
    counters.nonHot =
        nonHotShare(real(rows->text(0, 4)), real(rows->text(0, 2)), real(rows->text(0, 3)));
    counters.known = counters.live + counters.dead > 0;
    return true;
}

// What pgstattuple_approx says of one heap (the table's or its TOAST table's).
struct HeapPart {
    std::int64_t size = 0;
    std::int64_t freshBytes = 0; // what it takes written afresh
    std::int64_t deadBytes = 0;
    std::int64_t freeBytes = 0;
    double liveBytes = 0;
    double live = 0;
    double dead = 0;
};

// Heap `oid`'s part from pgstattuple_approx (in schema `stattuple`, quoted). False on
// failure, with m.lastError() set.
bool measureHeapPart(Measure& m, const std::string& stattuple, const std::string& oid,
                     std::int64_t fillfactor, std::int64_t blockSize, HeapPart& part) {
    const auto rows = m.scan("SELECT table_len, approx_tuple_count, approx_tuple_len, "
                             "dead_tuple_len, approx_free_space, dead_tuple_count FROM " +
                                 stattuple + ".pgstattuple_approx($OID::regclass)",
                             oid);
    if (!rows)
        return false;
    part.size = parseInteger(rows->text(0, 0));
    part.live = real(rows->text(0, 1));
    part.liveBytes = real(rows->text(0, 2));
    part.deadBytes = parseInteger(rows->text(0, 3));
    part.freeBytes = static_cast<std::int64_t>(real(rows->text(0, 4)));
    part.dead = real(rows->text(0, 5));
    // What a live row takes on a page. Of a page it reads, pgstattuple_approx counts each
    // row's own length; of a page it skips (all-visible) it counts everything but the free
    // space, headers and line pointers too. So the row's aligned length with its line pointer
    // overstates it after a vacuum, and the page space that is neither free, dead nor header,
    // shared among the rows, overstates it (by the dead rows' line pointers) before one: the
    // smaller is the nearer.
    double perRow = 0;
    if (part.live > 0) {
        const double pages = static_cast<double>(part.size / blockSize);
        const double occupied = static_cast<double>(part.size - part.freeBytes - part.deadBytes) -
                                pages * static_cast<double>(kPageHeader);
        perRow = static_cast<double>(maxAlign(part.liveBytes / part.live) + kLinePointer);
        if (occupied > 0)
            perRow = std::min(perRow, occupied / part.live);
    }
    part.freshBytes = freshHeapPages(part.live, perRow, fillfactor, blockSize) * blockSize;
    return true;
}

// The table's figure from pgstattuple: its heap and its TOAST table (pgstattuple_approx) and
// the TOAST table's index (pgstatindex). Sampled. False on failure, with m.lastError() set.
bool measureTable(Measure& m, const std::string& stattuple, Heap& heap, SpaceFigure& figure) {
    HeapPart main;
    if (!measureHeapPart(m, stattuple, heap.oid, heap.fillfactor, heap.blockSize, main))
        return false;
    heap.rowsKnown = true;
    heap.liveRows = main.live;
    heap.deadRows = main.dead;
    HeapPart toast;
    // TOAST pages take four chunks each, whatever the table's fillfactor.
    if (heap.toastSize > 0 &&
        !measureHeapPart(m, stattuple, heap.toastOid, 100, heap.blockSize, toast))
        return false;
    // Its index: one entry (chunk id and number, 8 bytes) for each live chunk.
    const std::int64_t toastIndexFresh =
        heap.toastIndexSize > 0 ? btreePagesFor(toast.live, 8, 90, heap.blockSize) * heap.blockSize
                                : 0;
    figure.sizeBytes = heap.tableSize;
    figure.reclaimableBytes = std::max<std::int64_t>(0, main.size - main.freshBytes) +
                              std::max<std::int64_t>(0, toast.size - toast.freshBytes) +
                              std::max<std::int64_t>(0, heap.toastIndexSize - toastIndexFresh);
    figure.deadBytes = main.deadBytes + toast.deadBytes;
    figure.freeBytes = main.freeBytes + toast.freeBytes;
    const double liveBytes = main.liveBytes + toast.liveBytes;
    figure.usedPermille = heap.tableSize > 0
                              ? static_cast<std::int32_t>(std::min(
                                    1000.0, liveBytes * 1000 / static_cast<double>(heap.tableSize)))
                              : 0;
    figure.method = FigureMethod::Sampled;
    return true;
}

// The table's figure estimated from the catalogue and the row counters; says in `notes` when
// it cannot be. False on failure, with m.lastError() set.
bool estimateTable(Measure& m, Heap& heap, SpaceFigure& figure, std::vector<std::string>& notes) {
    figure.method = FigureMethod::Estimated;
    figure.sizeBytes = heap.tableSize;
    const auto rows = m.read(kTableEstimate, {heap.oid, heap.schema, heap.name});
    if (!rows)
        return false;
    const std::int64_t columns = rows->size();
    std::int64_t withStats = 0;
    bool nulls = false;
    std::vector<ColumnShape> shapes;
    for (int i = 0; i < rows->size(); ++i) {
        if (rows->isNull(i, 3))
            continue;
        ++withStats;
        ColumnShape shape;
        shape.length = parseInteger(rows->text(i, 0));
        shape.align = rows->text(i, 1).empty() ? 'c' : rows->text(i, 1)[0];
        shape.nullShare = real(rows->text(i, 2));
        shape.averageWidth = real(rows->text(i, 3));
        nulls = nulls || shape.nullShare > 0;
        shapes.push_back(shape);
    }
    const double width = alignedRowData(shapes);
    const Counters& counted = heap.counters;
    // The counters say how many rows there are now; the planner's count is as of the last
    // ANALYZE or VACUUM, blind to the deletes since.
    const double rowCount = counted.known ? counted.live : heap.plannerRows;
    const double dead = counted.known ? counted.dead : 0;
    const std::int64_t size = heap.heapSize;
    std::int64_t heapGain = -1;
    if (rowCount >= 0 && withStats == columns && columns > 0) {
        const std::int64_t header =
            maxAlign(static_cast<double>(kHeapTupleHeader + (nulls ? (columns + 7) / 8 : 0)));
        const double perRow =
            static_cast<double>(maxAlign(static_cast<double>(header) + width) + kLinePointer);
        const std::int64_t fresh =
            freshHeapPages(rowCount, perRow, heap.fillfactor, heap.blockSize);
        const double headers = static_cast<double>(size / heap.blockSize * kPageHeader);
        heapGain = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
        figure.deadBytes = static_cast<std::int64_t>(dead * perRow);
        figure.freeBytes = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(static_cast<double>(size) - (rowCount + dead) * perRow -
                                         headers));
        figure.usedPermille =
            size > 0 ? static_cast<std::int32_t>(std::min(
                           1000.0, rowCount * perRow * 1000 / static_cast<double>(heap.tableSize)))
                     : 0;
    } else if (counted.known) {
        // No widths to work from: the dead rows' share of the heap.
        heapGain = static_cast<std::int64_t>(static_cast<double>(size) * counted.dead /
                                             (counted.live + counted.dead));
    }
    if (heapGain < 0) {
        notes.push_back("table " + heap.name +
                        " has no planner statistics yet: run ANALYZE on it for an estimate");
        return true;
    }
    heap.rowsKnown = rowCount >= 0;
    heap.liveRows = std::max(0.0, rowCount);
    heap.deadRows = dead;
    // The TOAST table's chunks fill its pages evenly: what goes is the dead chunks' share, of
    // its index too.
    std::int64_t toastGain = 0;
    const Counters& toast = heap.toastCounters;
    if (toast.known) {
        const double share = toast.dead / (toast.live + toast.dead);
        toastGain = static_cast<std::int64_t>(
            static_cast<double>(heap.toastSize + heap.toastIndexSize) * share);
        if (figure.deadBytes >= 0)
            figure.deadBytes +=
                static_cast<std::int64_t>(static_cast<double>(heap.toastSize) * share);
    }
    figure.reclaimableBytes = heapGain + toastGain;
    return true;
}

// The share of the table's index entries that point at live rows (1 when nothing is known).
double liveShareOf(const Heap& heap) {
    if (!heap.rowsKnown)
        return 1.0;
    return entryLiveShare(heap.liveRows, heap.deadRows, heap.counters.nonHot);
}

// Whether a rebuild of `index` writes one entry for each live row, none deduplicated: a
// unique index, or one whose first column's values are mostly distinct. Its key's width must
// be known and it must cover every row.
bool entryPerRow(const Index& index, const Heap& heap) {
    if (index.keyBytes < 0 || index.partial || !heap.rowsKnown)
        return false;
    if (index.unique)
        return true;
    if (index.distinct == 0)
        return true; // not analysed: the caller checks the index is not denser than that
    const double distinctShare = index.distinct < 0
                                     ? -index.distinct
                                     : (heap.liveRows > 0 ? index.distinct / heap.liveRows : 1.0);
    return distinctShare >= 0.5;
}

// The pages a btree rebuild writes, between `scaled` (the entries that point at dead rows
// gone, the rest as dense as now) and `cap` (nothing gone but the free space): one entry per
// live row where the index has one (see entryPerRow), else `scaled`.
std::int64_t btreeFresh(const Index& index, const Heap& heap, std::int64_t scaled,
                        std::int64_t cap) {
    if (!entryPerRow(index, heap))
        return scaled;
    const std::int64_t perRow =
        btreePagesFor(heap.liveRows, index.keyBytes, index.fillfactor, heap.blockSize);
    // Denser than one entry per row: it is deduplicated, and the rows' count says nothing.
    if (perRow > cap && !index.unique)
        return scaled;
    return std::clamp(perRow, std::min(scaled, cap), cap);
}

// A btree index's figure from pgstatindex (in schema `stattuple`, quoted). False on failure,
// with m.lastError() set.
bool measureBtree(Measure& m, const std::string& stattuple, const Index& index, const Heap& heap,
                  SpaceFigure& figure) {
    const auto rows =
        m.scan("SELECT index_size, internal_pages, leaf_pages, avg_leaf_density FROM " + stattuple +
                   ".pgstatindex($OID::regclass)",
               index.oid);
    if (!rows)
        return false;
    const std::int64_t size = parseInteger(rows->text(0, 0));
    const double inner = real(rows->text(0, 1));
    const double leaves = real(rows->text(0, 2));
    const double density = real(rows->text(0, 3));
    // A rebuild drops the entries of dead rows, fills each leaf to the fillfactor, and the
    // inner pages shrink with the leaves; the metapage stays.
    const std::int64_t scaled = btreePagesScaled(leaves, inner, density, liveShareOf(heap),
                                                 index.fillfactor, heap.blockSize);
    const std::int64_t cap =
        btreePagesScaled(leaves, inner, density, 1.0, index.fillfactor, heap.blockSize);
    const std::int64_t fresh = btreeFresh(index, heap, scaled, cap);
    figure.sizeBytes = size;
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
    figure.usedPermille = static_cast<std::int32_t>(std::lround(density * 10));
    figure.method = FigureMethod::Measured;
    return true;
}

// An index's size; -1 on failure, with m.lastError() set.
std::int64_t indexSize(Measure& m, const Index& index) {
    const auto rows = m.scan("SELECT pg_relation_size($OID)", index.oid);
    return rows ? parseInteger(rows->text(0, 0)) : -1;
}

// A btree index's figure estimated from the catalogue: its size alone when neither its key's
// width nor the table's rows are known. False on failure, with m.lastError() set.
bool estimateBtree(Measure& m, const Heap& heap, const Index& index, SpaceFigure& figure) {
    figure.method = FigureMethod::Estimated;
    const std::int64_t size = indexSize(m, index);
    if (size < 0)
        return false;
    figure.sizeBytes = size;
    if (!heap.rowsKnown)
        return true;
    // Without its leaves' density: as full as a rebuild leaves it.
    const std::int64_t cap = std::max<std::int64_t>(1, size / heap.blockSize);
    const auto scaled = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(static_cast<double>(cap) * liveShareOf(heap))));
    const std::int64_t fresh = btreeFresh(index, heap, scaled, cap);
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
    figure.usedPermille =
        size > 0 ? static_cast<std::int32_t>(std::min(
                       1000.0, static_cast<double>(fresh * heap.blockSize * index.fillfactor) * 10 /
                                   static_cast<double>(size)))
                 : 0;
    return true;
}

// A hash index's figure: a rebuild makes the buckets the table's rows ask for, and the
// overflow pages the rows need beyond them. It sizes the buckets by the planner's estimate of
// the rows, which a table run's VACUUM (ANALYZE), any other index's rebuild and ANALYZE bring
// up to date: the live rows are counted here, as such a rebuild sees them. With
// pgstathashindex (in `stattuple`, "" without) the pages are read and the figure Measured,
// else Estimated. False on failure, with m.lastError() set.
bool hashFigure(Measure& m, const std::string& stattuple, const Heap& heap, const Index& index,
                SpaceFigure& figure) {
    std::int64_t size = 0;
    if (!stattuple.empty()) {
        const auto rows = m.scan("SELECT pg_relation_size($OID), free_percent FROM " + stattuple +
                                     ".pgstathashindex($OID::regclass)",
                                 index.oid);
        if (!rows)
            return false;
        size = parseInteger(rows->text(0, 0));
        figure.usedPermille = static_cast<std::int32_t>(
            std::clamp(std::lround((100 - real(rows->text(0, 1))) * 10), 0L, 1000L));
        figure.method = FigureMethod::Measured;
    } else {
        size = indexSize(m, index);
        if (size < 0)
            return false;
        figure.method = FigureMethod::Estimated;
    }
    figure.sizeBytes = size;
    if (!heap.rowsKnown)
        return true;
    const std::int64_t fresh =
        hashPagesFor(heap.liveRows, heap.liveRows, index.fillfactor, heap.blockSize);
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
    return true;
}

// A GIN, GiST, SP-GiST or BRIN index's figure, Estimated: what points at dead rows goes
// (a GIN index's compressed posting lists keep part of it; its pending list, read with
// pgstatginindex where `ginStats` names it, is merged compressed); a BRIN index's summaries
// are per range of pages and come back as they were. Other methods: the size alone. False
// on failure, with m.lastError() set.
bool estimateOther(Measure& m, const std::string& ginStats, const Heap& heap, const Index& index,
                   SpaceFigure& figure) {
    figure.method = FigureMethod::Estimated;
    const std::int64_t size = indexSize(m, index);
    if (size < 0)
        return false;
    figure.sizeBytes = size;
    const double gone = 1 - liveShareOf(heap);
    const auto bytes = static_cast<double>(size);
    if (index.method == "brin") {
        figure.reclaimableBytes = 0;
    } else if (index.method == "gist" || index.method == "spgist") {
        figure.reclaimableBytes = static_cast<std::int64_t>(bytes * gone);
    } else if (index.method == "gin") {
        double pending = 0;
        if (!ginStats.empty()) {
            const auto rows =
                m.scan("SELECT pending_pages FROM " + ginStats + ".pgstatginindex($OID::regclass)",
                       index.oid);
            if (!rows)
                return false;
            pending = std::min(bytes, real(rows->text(0, 0)) * static_cast<double>(heap.blockSize));
        }
        figure.reclaimableBytes =
            static_cast<std::int64_t>((bytes - pending) * gone * (1 - kGinDeadKept) +
                                      pending * (1 - (1 - gone) * kGinDeadKept));
    }
    return true;
}

} // namespace

Status PostgresSpace::measure(const std::string& table, const SpaceScope& scope,
                              TaskProgress& progress, TableSpace& space) {
    PostgresStorage& storage = storage_;
    const std::string what = "measuring the space of table " + table;
    if (progress.stopRequested())
        return kServerShuttingDown;
    Measure m(progress, storage.settings_.progressEvery);
    // A connection that is still up and idle after the failure (a lock wait that ran out)
    // serves the next task; one a cancel closed is dropped.
    // A kept connection goes back with the alias's own lock wait: one that cannot be given
    // it again is dropped.
    const auto giveBack = [&] {
        if (!m.db)
            return;
        if (!scope.waitForLocks &&
            !m.db->query("SELECT set_config('lock_timeout', $1, false)", {storage.lockTimeout()})) {
            m.db.reset();
            return;
        }
        storage.giveBack(std::move(m.db));
    };
    const auto failed = [&](const PostgresError& e, PostgresStep step) {
        const Status status = storage.failure(what, e, step, progress.stopRequested());
        giveBack();
        return status;
    };
    const auto answer = [&](Status status) {
        giveBack();
        return status;
    };
    PostgresError error;
    bool reused = false;
    m.db = storage.takeConnection(error, reused);
    if (!m.db)
        return failed(error, PostgresStep::Connecting);
    // Not waiting for locks is a lock wait of 1 ms (0 would mean no limit at all).
    const auto noLockWait = [&] {
        if (scope.waitForLocks || m.db->query("SELECT set_config('lock_timeout', '1ms', false)"))
            return true;
        error = m.db->error();
        m.db.reset();
        return false;
    };
    if (!noLockWait())
        return failed(error, PostgresStep::Connecting);

    Heap heap;
    heap.schema = storage.settings_.schema;
    heap.name = table;
    auto found = m.read(kTable, {heap.schema, table});
    if (!found && m.lastError().connectionBad && reused) {
        // A kept connection broke while it waited (the database server restarted).
        m.db = storage.connect(error);
        if (!m.db || !noLockWait())
            return failed(error, PostgresStep::Connecting);
        found = m.read(kTable, {heap.schema, table});
    }
    if (!found)
        return failed(m.lastError(), PostgresStep::Working);
    if (found->size() == 0)
        return answer(kNoSuchTable);
    heap.oid = found->text(0, 0);
    heap.fillfactor = wholeNumber(found->text(0, 1), 10, 100);
    heap.plannerRows = real(found->text(0, 2));
    heap.blockSize = wholeNumber(found->text(0, 3), 1024, 32768);
    heap.toastOid = found->text(0, 4);

    const auto listed = m.read(kIndexes, {heap.oid, heap.schema, heap.name});
    if (!listed)
        return failed(m.lastError(), PostgresStep::Working);
    std::vector<Index> indexes;
    for (int r = 0; r < listed->size(); ++r) {
        const std::string name = listed->text(r, 1);
        if (!(scope.indexes || (!scope.indexName.empty() && name == scope.indexName)))
            continue;
        Index index;
        index.oid = listed->text(r, 0);
        index.name = name;
        index.method = listed->text(r, 2);
        index.fillfactor = wholeNumber(listed->text(r, 3), 10, 100);
        index.number = r + 1;
        index.unique = listed->text(r, 4) == "t";
        index.partial = listed->text(r, 5) == "t";
        index.keyBytes = listed->isNull(r, 6) ? -1 : real(listed->text(r, 6));
        index.distinct = listed->isNull(r, 7) ? 0 : real(listed->text(r, 7));
        indexes.push_back(std::move(index));
    }
    if (!scope.indexes && !scope.indexName.empty() && indexes.empty())
        return answer(kNoSuchIndex);

    const auto extension = m.read(kExtension, {});
    if (!extension)
        return failed(m.lastError(), PostgresStep::Working);
    std::string stattuple; // the extension's schema, quoted; "" to estimate
    std::string hashStats; // the same, where its hash index function may be run
    std::string ginStats;  // the same for its GIN index function
    std::vector<std::string> notes;
    if (extension->size() == 0) {
        notes.push_back("the pgstattuple extension is not installed in this database, so these "
                        "figures are estimates from the planner's statistics and the table's "
                        "row counters; to measure them, a superuser runs CREATE EXTENSION "
                        "pgstattuple; in the database");
    } else if (extension->text(0, 1) != "t") {
        notes.push_back("role " + m.db->quoteIdentifier(extension->text(0, 2)) +
                        " may not run the pgstattuple extension's functions, so these figures "
                        "are estimates from the planner's statistics; to measure them, a "
                        "superuser runs GRANT pg_stat_scan_tables TO " +
                        m.db->quoteIdentifier(extension->text(0, 2)) + ";");
    } else {
        stattuple = m.db->quoteIdentifier(extension->text(0, 0));
        if (stattuple.empty())
            return failed(m.db->error(), PostgresStep::Working);
        if (extension->text(0, 3) == "t")
            hashStats = stattuple;
        if (extension->text(0, 4) == "t")
            ginStats = stattuple;
    }

    if (!readCounters(m, heap.oid, heap.counters) ||
        !readCounters(m, heap.toastOid, heap.toastCounters))
        return failed(m.lastError(), PostgresStep::Working);
    // Without the table's own measure, the index figures take its rows from the counters,
    // else from the planner's count.
    heap.rowsKnown = heap.counters.known || heap.plannerRows >= 0;
    heap.liveRows = heap.counters.known ? heap.counters.live : std::max(0.0, heap.plannerRows);
    heap.deadRows = heap.counters.known ? heap.counters.dead : 0;
    // The index figures need none of the table's sizes: one of an index alone (taken around
    // a rebuild) reads no more of the table than before.
    if (scope.table) {
        const auto sized = m.scan(kSizes, heap.oid);
        if (!sized)
            return failed(m.lastError(), PostgresStep::Working);
        heap.tableSize = parseInteger(sized->text(0, 0));
        heap.heapSize = parseInteger(sized->text(0, 1));
        heap.toastSize = parseInteger(sized->text(0, 2));
        heap.toastIndexSize = parseInteger(sized->text(0, 3));
        heap.toastIndexOid = sized->text(0, 4);
    }

    TableSpace result;
    result.table = table;
    const double objects = static_cast<double>((scope.table ? 1 : 0) + indexes.size());
    const auto add = [&](SpaceFigure& figure) {
        figure.measuredUnixMs = nowUnixMs();
        result.figures.push_back(figure);
        progress.report(0, std::min(0.99, static_cast<double>(result.figures.size()) / objects));
    };
    progress.setPhase(TaskPhase::Working);
    if (scope.table) {
        SpaceFigure figure;
        if (!(stattuple.empty() ? estimateTable(m, heap, figure, notes)
                                : measureTable(m, stattuple, heap, figure)))
            return failed(m.lastError(), PostgresStep::Working);
        add(figure);
    }
    std::string estimated; // indexes whose figures are estimates though pgstattuple measures
    std::string sizeOnly;  // indexes of a method nothing is known of
    for (const auto& index : indexes) {
        if (progress.stopRequested())
            return answer(kServerShuttingDown);
        SpaceFigure figure;
        figure.indexNumber = index.number;
        figure.name = index.name;
        bool done = false;
        const std::string named = index.name + " (" + index.method + ")";
        if (index.method == "btree") {
            done = stattuple.empty() ? estimateBtree(m, heap, index, figure)
                                     : measureBtree(m, stattuple, index, heap, figure);
        } else if (index.method == "hash") {
            done = hashFigure(m, hashStats, heap, index, figure);
            if (!stattuple.empty() && hashStats.empty())
                estimated += (estimated.empty() ? "" : ", ") + named;
        } else {
            done = estimateOther(m, ginStats, heap, index, figure);
            const bool known = index.method == "gin" || index.method == "gist" ||
                               index.method == "spgist" || index.method == "brin";
            if (!known)
                sizeOnly += (sizeOnly.empty() ? "" : ", ") + named;
            else if (!stattuple.empty())
                estimated += (estimated.empty() ? "" : ", ") + named;
        }
        if (!done)
            return failed(m.lastError(), PostgresStep::Working);
        add(figure);
    }
    if (!estimated.empty())
        notes.push_back("the figures of " + estimated +
                        " are estimates from the share of the table's rows that are dead");
    if (!sizeOnly.empty())
        notes.push_back("only the size is known of " + sizeOnly);
    for (const auto& note : notes)
        result.note += (result.note.empty() ? "" : "; ") + note;
    space = std::move(result);
    progress.report(0, 1);
    return answer(kOk);
}

} // namespace ffserver
