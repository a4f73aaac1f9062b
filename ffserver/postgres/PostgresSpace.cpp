// Space figures of a PostgreSQL table: pgstattuple where installed, else the catalogue.
#include "ffserver/postgres/PostgresSpace.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/postgres/PostgresStorage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace ffserver {

namespace {

// The table, its fillfactor, the planner's row count (-1: never counted), the block size.
constexpr const char* kTable =
    "SELECT c.oid, COALESCE((SELECT option_value::int FROM pg_options_to_table(c.reloptions) "
    "WHERE option_name = 'fillfactor'), 100), c.reltuples::bigint, "
    "current_setting('block_size')::bigint "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'm')";

// The valid indexes in the dictionary's order (primary key first, then by name), each with
// its access method and fillfactor (btree's default 90).
constexpr const char* kIndexes =
    "SELECT ci.oid, ci.relname, am.amname, "
    "COALESCE((SELECT option_value::int FROM pg_options_to_table(ci.reloptions) "
    "WHERE option_name = 'fillfactor'), 90) "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid JOIN pg_am am ON am.oid = ci.relam "
    "WHERE i.indrelid = $1::oid AND i.indisvalid AND i.indisready AND i.indislive "
    "ORDER BY i.indisprimary DESC, ci.relname";

// Where pgstattuple is installed, and whether we may run the two functions we call.
constexpr const char* kExtension =
    "SELECT n.nspname, "
    "has_function_privilege(format('%I.pgstattuple_approx(regclass)', n.nspname), 'EXECUTE') "
    "AND has_function_privilege(format('%I.pgstatindex(regclass)', n.nspname), 'EXECUTE'), "
    "current_user "
    "FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
    "WHERE e.extname = 'pgstattuple'";

// The catalogue's view of the table's rows: columns with statistics, all columns, the average
// row's data width, whether any column has nulls, and the dead rows counted since the last
// vacuum.
constexpr const char* kTableEstimate =
    "SELECT count(s.attname), count(*), COALESCE(sum((1 - s.null_frac) * s.avg_width), 0), "
    "COALESCE(bool_or(s.null_frac > 0), false), "
    "COALESCE((SELECT n_dead_tup FROM pg_stat_all_tables WHERE relid = $1::oid), 0) "
    "FROM pg_attribute a LEFT JOIN pg_stats s "
    "ON s.schemaname = $2 AND s.tablename = $3 AND s.attname = a.attname "
    "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped";

// The same for one index's entries: key columns with statistics (an expression has none),
// all key columns, their average width, any nulls, the entries counted.
constexpr const char* kIndexEstimate =
    "SELECT count(s.attname), count(*), COALESCE(sum((1 - s.null_frac) * s.avg_width), 0), "
    "COALESCE(bool_or(s.null_frac > 0), false), max(ci.reltuples)::bigint "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
    "CROSS JOIN LATERAL unnest(i.indkey::int2[]) AS k(attnum) "
    "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
    "LEFT JOIN pg_stats s ON s.schemaname = $2 AND s.tablename = $3 AND s.attname = a.attname "
    "WHERE i.indexrelid = $1::oid";

// PostgreSQL's page layout (x86-64 and every other platform Debian builds it for).
constexpr std::int64_t kPageHeader = 24;
constexpr std::int64_t kLinePointer = 4;
constexpr std::int64_t kMaxAlign = 8;
constexpr std::int64_t kHeapTupleHeader = 23;
constexpr std::int64_t kIndexTupleHeader = 8;
constexpr std::int64_t kBtreeSpecial = 16;
constexpr std::int64_t kMaxHeapTuplesPerPage = 291; // for 8 kB pages; scaled below

std::int64_t number(const std::string& text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

double real(const std::string& text) {
    // pgstatindex gives NaN for an index without leaf pages.
    if (text.empty() || text == "NaN")
        return 0;
    return std::strtod(text.c_str(), nullptr);
}

std::int64_t maxAlign(double bytes) {
    const auto whole = static_cast<std::int64_t>(std::ceil(bytes));
    return (whole + kMaxAlign - 1) / kMaxAlign * kMaxAlign;
}

std::int64_t ceilDiv(double a, double b) {
    return b > 0 ? static_cast<std::int64_t>(std::ceil(a / b)) : 0;
}

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The heap pages `rows` rows taking `perRow` bytes each (aligned, with their line pointer)
// fill when written afresh at `fillfactor`, as VACUUM FULL and pg_repack write them: a page
// takes rows while what is left stays above the fillfactor's reserve.
std::int64_t freshHeapPages(double rows, double perRow, std::int64_t fillfactor,
                            std::int64_t blockSize) {
    if (rows <= 0 || perRow <= 0)
        return 0;
    const double room = static_cast<double>(blockSize - kPageHeader) -
                        static_cast<double>(blockSize * (100 - fillfactor) / 100);
    const double cap = static_cast<double>(kMaxHeapTuplesPerPage * blockSize / 8192);
    const double perPage = std::clamp(std::floor(room / perRow), 1.0, cap);
    return ceilDiv(rows, perPage);
}

// `oid` as a literal for SQL that must be cancellable (run without parameters): digits only,
// as the catalogue gave it; "" for anything else.
std::string oidLiteral(const std::string& oid) {
    if (oid.empty() ||
        !std::all_of(oid.begin(), oid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return "'" + oid + "'::oid";
}

// The table and the block size its pages have.
struct Heap {
    std::string oid;
    std::string schema;
    std::string name;
    std::int64_t fillfactor = 100;
    std::int64_t plannerRows = -1; // -1: never counted
    std::int64_t blockSize = 8192;
};

// One index of the table.
struct Index {
    std::string oid;
    std::string name;
    std::string method; // its access method: btree, hash, gin, ...
    std::int64_t fillfactor = 90;
    std::int32_t number = -1;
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
        sql.replace(sql.find("$OID"), 4, literal);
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

// The heap's figure from pgstattuple_approx (in schema `stattuple`, quoted). False on
// failure, with m.lastError() set.
bool measureHeap(Measure& m, const std::string& stattuple, const Heap& heap, SpaceFigure& figure) {
    const auto rows = m.scan("SELECT table_len, approx_tuple_count, approx_tuple_len, "
                             "dead_tuple_len, approx_free_space FROM " +
                                 stattuple + ".pgstattuple_approx($OID::regclass)",
                             heap.oid);
    if (!rows)
        return false;
    const std::int64_t size = number(rows->text(0, 0));
    const double live = real(rows->text(0, 1));
    const double liveBytes = real(rows->text(0, 2));
    figure.sizeBytes = size;
    figure.deadBytes = number(rows->text(0, 3));
    figure.freeBytes = static_cast<std::int64_t>(real(rows->text(0, 4)));
    // What a live row takes on a page. Of a page it reads, pgstattuple_approx counts each
    // row's own length; of a page it skips (all-visible) it counts everything but the free
    // space, headers and line pointers too. So the row's aligned length with its line pointer
    // overstates it after a vacuum, and the page space that is neither free, dead nor header,
    // shared among the rows, overstates it (by the dead rows' line pointers) before one: the
    // smaller is the nearer.
    double perRow = 0;
    if (live > 0) {
        const double pages = static_cast<double>(size / heap.blockSize);
        const double occupied = static_cast<double>(size - figure.freeBytes - figure.deadBytes) -
                                pages * static_cast<double>(kPageHeader);
        perRow = static_cast<double>(maxAlign(liveBytes / live) + kLinePointer);
        if (occupied > 0)
            perRow = std::min(perRow, occupied / live);
    }
    const std::int64_t fresh = freshHeapPages(live, perRow, heap.fillfactor, heap.blockSize);
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
    figure.usedPermille = size > 0 ? static_cast<std::int32_t>(std::min(
                                         1000.0, liveBytes * 1000 / static_cast<double>(size)))
                                   : 0;
    figure.method = FigureMethod::Sampled;
    return true;
}

// The heap's figure estimated from the catalogue; says in `notes` when it cannot be. False
// on failure, with m.lastError() set.
bool estimateHeap(Measure& m, const Heap& heap, SpaceFigure& figure,
                  std::vector<std::string>& notes) {
    figure.method = FigureMethod::Estimated;
    // The size waits for another session's exclusive lock, as a read would.
    const auto sized = m.scan("SELECT pg_relation_size($OID)", heap.oid);
    if (!sized)
        return false;
    const auto rows = m.read(kTableEstimate, {heap.oid, heap.schema, heap.name});
    if (!rows)
        return false;
    const std::int64_t withStats = number(rows->text(0, 0));
    const std::int64_t columns = number(rows->text(0, 1));
    const double width = real(rows->text(0, 2));
    const bool nulls = rows->text(0, 3) == "t";
    const double dead = real(rows->text(0, 4));
    const std::int64_t size = number(sized->text(0, 0));
    figure.sizeBytes = size;
    if (heap.plannerRows < 0 || withStats != columns) {
        notes.push_back("table " + heap.name +
                        " has no planner statistics yet: run ANALYZE on it for an estimate");
        return true;
    }
    const double rowCount = static_cast<double>(heap.plannerRows);
    const std::int64_t header =
        maxAlign(static_cast<double>(kHeapTupleHeader + (nulls ? (columns + 7) / 8 : 0)));
    const double perRow =
        static_cast<double>(maxAlign(static_cast<double>(header) + width) + kLinePointer);
    const std::int64_t fresh = freshHeapPages(rowCount, perRow, heap.fillfactor, heap.blockSize);
    const double headers = static_cast<double>(size / heap.blockSize * kPageHeader);
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh * heap.blockSize);
    figure.deadBytes = static_cast<std::int64_t>(dead * perRow);
    figure.freeBytes =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<double>(size) -
                                                            (rowCount + dead) * perRow - headers));
    figure.usedPermille =
        size > 0 ? static_cast<std::int32_t>(
                       std::min(1000.0, rowCount * perRow * 1000 / static_cast<double>(size)))
                 : 0;
    return true;
}

// A btree index's figure from pgstatindex (in schema `stattuple`, quoted). False on failure,
// with m.lastError() set.
bool measureBtree(Measure& m, const std::string& stattuple, const Index& index,
                  std::int64_t blockSize, SpaceFigure& figure) {
    const auto rows =
        m.scan("SELECT index_size, internal_pages, leaf_pages, avg_leaf_density FROM " + stattuple +
                   ".pgstatindex($OID::regclass)",
               index.oid);
    if (!rows)
        return false;
    const std::int64_t size = number(rows->text(0, 0));
    const double inner = real(rows->text(0, 1));
    const double leaves = real(rows->text(0, 2));
    const double density = real(rows->text(0, 3));
    // A rebuild fills each leaf to the fillfactor; the inner pages shrink with them; the
    // metapage stays.
    const std::int64_t freshLeaves =
        std::max<std::int64_t>(1, ceilDiv(leaves * density, static_cast<double>(index.fillfactor)));
    const std::int64_t freshInner =
        leaves > 0 ? ceilDiv(inner * static_cast<double>(freshLeaves), leaves) : 0;
    figure.sizeBytes = size;
    figure.reclaimableBytes =
        std::max<std::int64_t>(0, size - (1 + freshLeaves + freshInner) * blockSize);
    figure.usedPermille = static_cast<std::int32_t>(std::lround(density * 10));
    figure.method = FigureMethod::Measured;
    return true;
}

// A btree index's figure estimated from the catalogue: size alone when its keys have no
// statistics (an expression, or never analysed). False on failure, with m.lastError() set.
bool estimateBtree(Measure& m, const Heap& heap, const Index& index, SpaceFigure& figure) {
    figure.method = FigureMethod::Estimated;
    const auto sized = m.scan("SELECT pg_relation_size($OID)", index.oid);
    if (!sized)
        return false;
    const auto rows = m.read(kIndexEstimate, {index.oid, heap.schema, heap.name});
    if (!rows)
        return false;
    const std::int64_t withStats = number(rows->text(0, 0));
    const std::int64_t keys = number(rows->text(0, 1));
    const double width = real(rows->text(0, 2));
    const bool nulls = rows->text(0, 3) == "t";
    const std::int64_t entries = number(rows->text(0, 4));
    const std::int64_t size = number(sized->text(0, 0));
    figure.sizeBytes = size;
    if (entries < 0 || withStats != keys)
        return true;
    const double usable = static_cast<double>(heap.blockSize - kPageHeader - kBtreeSpecial);
    const double entry = static_cast<double>(
        maxAlign(static_cast<double>(kIndexTupleHeader) + (nulls ? kMaxAlign : 0) + width) +
        kLinePointer);
    const double fill = static_cast<double>(index.fillfactor) / 100;
    const double perLeaf = std::max(1.0, std::floor(usable * fill / entry));
    const std::int64_t freshLeaves =
        std::max<std::int64_t>(1, ceilDiv(static_cast<double>(entries), perLeaf));
    const std::int64_t freshInner =
        freshLeaves > 1
            ? ceilDiv(static_cast<double>(freshLeaves), std::max(2.0, std::floor(usable / entry)))
            : 0;
    const std::int64_t fresh = (1 + freshLeaves + freshInner) * heap.blockSize;
    figure.reclaimableBytes = std::max<std::int64_t>(0, size - fresh);
    // The share of the index its entries fill.
    figure.usedPermille =
        size > 0 ? static_cast<std::int32_t>(std::min(1000.0, static_cast<double>(fresh) * fill *
                                                                  1000 / static_cast<double>(size)))
                 : 0;
    return true;
}

// Any other index's figure: its size alone. False on failure, with m.lastError() set.
bool sizeOnly(Measure& m, const Index& index, SpaceFigure& figure) {
    figure.method = FigureMethod::Estimated;
    const auto rows = m.scan("SELECT pg_relation_size($OID)", index.oid);
    if (!rows)
        return false;
    figure.sizeBytes = number(rows->text(0, 0));
    return true;
}

std::int64_t wholeNumber(const std::string& text, std::int64_t low, std::int64_t high) {
    return std::clamp(number(text), low, high);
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
    heap.plannerRows = number(found->text(0, 2));
    heap.blockSize = wholeNumber(found->text(0, 3), 1024, 32768);

    const auto listed = m.read(kIndexes, {heap.oid});
    if (!listed)
        return failed(m.lastError(), PostgresStep::Working);
    std::vector<Index> indexes;
    for (int r = 0; r < listed->size(); ++r) {
        const std::string name = listed->text(r, 1);
        if (scope.indexes || (!scope.indexName.empty() && name == scope.indexName))
            indexes.push_back({listed->text(r, 0), name, listed->text(r, 2),
                               wholeNumber(listed->text(r, 3), 10, 100), r + 1});
    }
    if (!scope.indexes && !scope.indexName.empty() && indexes.empty())
        return answer(kNoSuchIndex);

    const auto extension = m.read(kExtension, {});
    if (!extension)
        return failed(m.lastError(), PostgresStep::Working);
    std::string stattuple; // the extension's schema, quoted; "" to estimate
    std::vector<std::string> notes;
    if (extension->size() == 0) {
        notes.push_back("the pgstattuple extension is not installed in this database, so these "
                        "figures are estimates from the planner's statistics (as good as the "
                        "last ANALYZE); to measure them, a superuser runs CREATE EXTENSION "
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
        if (!(stattuple.empty() ? estimateHeap(m, heap, figure, notes)
                                : measureHeap(m, stattuple, heap, figure)))
            return failed(m.lastError(), PostgresStep::Working);
        add(figure);
    }
    std::string others;
    for (const auto& index : indexes) {
        if (progress.stopRequested())
            return answer(kServerShuttingDown);
        SpaceFigure figure;
        figure.indexNumber = index.number;
        figure.name = index.name;
        bool done = false;
        if (index.method != "btree") {
            done = sizeOnly(m, index, figure);
            others += (others.empty() ? "" : ", ") + index.name + " (" + index.method + ")";
        } else if (stattuple.empty()) {
            done = estimateBtree(m, heap, index, figure);
        } else {
            done = measureBtree(m, stattuple, index, heap.blockSize, figure);
        }
        if (!done)
            return failed(m.lastError(), PostgresStep::Working);
        add(figure);
    }
    if (!others.empty())
        notes.push_back("only the size is known of the indexes that are not btree: " + others);
    for (const auto& note : notes)
        result.note += (result.note.empty() ? "" : "; ") + note;
    space = std::move(result);
    progress.report(0, 1);
    return answer(kOk);
}

} // namespace ffserver
