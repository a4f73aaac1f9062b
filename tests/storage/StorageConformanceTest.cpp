// What every storage must do, run over each provider against a real place: a directory of
// SQLite files and a database of the test run's PostgreSQL cluster. A new storage passes
// this suite: give it a StorageBackend (a fresh place with the demo tables, and the
// database's own count of rows, soundness and size) and add a line to kBackends below. What
// one storage alone promises stays in that storage's own tests.
#include "ffserver/engine/Engine.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/storage/StorageBackend.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace ffserver::test {
namespace {

const StorageBackendMaker kBackends[] = {
    {"SQLite", makeSqliteBackend},
    {"PostgreSQL", makePostgresBackend},
};

class StorageConformance : public ::testing::TestWithParam<StorageBackendMaker> {
protected:
    void SetUp() override { backend_ = GetParam().make(); }
    void TearDown() override { engine_.reset(); }

    // Writes the demo tables and opens alias "Demo" over them in a new engine.
    void start(std::int64_t rows = 4000, int tables = 6) {
        DemoOptions demo;
        demo.rows = rows;
        demo.tables = tables;
        config_.aliases.push_back(backend_->writeDemo("Demo", demo));
        config_.taskWaitMs = 500;
        EngineOptions options = builtInEngineOptions();
        options.log = [log = log_](const std::string& line) { log->push_back(line); };
        engine_ = std::make_unique<Engine>(config_, std::move(options));
        client_ = engine_->connectClient("conformance");
        ASSERT_EQ(engine_->openDatabase(client_, "Demo", database_), kOk);
    }

    Dictionary dictionaryOf(const std::string& table) {
        CursorHandle cursor = 0;
        Dictionary dictionary;
        EXPECT_EQ(engine_->openTable(client_, database_, table, OpenMode::ReadOnly, 1000, cursor,
                                     dictionary),
                  kOk)
            << table;
        engine_->closeTable(client_, cursor);
        return dictionary;
    }

    // Polls a task to its end; every percentage seen and the last status.
    ResultCode runToEnd(TaskId task, std::vector<std::int32_t>* percents = nullptr,
                        RebuildStatus* last = nullptr) {
        for (;;) {
            RebuildStatus status;
            const Status rc = engine_->taskStatus(task, 50, status);
            if (percents)
                percents->push_back(status.percentDone);
            if (status.finished || !rc.ok()) {
                if (last)
                    *last = status;
                return rc.code();
            }
        }
    }

    // The storage of alias "Demo" as its provider makes it, beside the engine's own.
    std::unique_ptr<AliasStorage> makeStorage() {
        const AliasEntry& alias = config_.aliases.front();
        const StorageProvider* provider = providerOf(builtInStorageProviders(), alias);
        return provider ? provider->makeStorage(alias, config_, {}) : nullptr;
    }

    std::unique_ptr<StorageBackend> backend_;
    ServerConfig config_;
    // What the engine logged; calls come one at a time.
    std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<Engine> engine_;
    ClientId client_ = 0;
    DatabaseHandle database_ = 0;
};

// Percentages as a status poller sees them: never falling, 100 exactly once, at the end.
void expectHonestPercentages(const std::vector<std::int32_t>& seen) {
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);
}

bool sameIndexes(const Dictionary& a, const Dictionary& b) {
    if (a.indexes.size() != b.indexes.size())
        return false;
    for (std::size_t i = 0; i < a.indexes.size(); ++i)
        if (a.indexes[i].number != b.indexes[i].number || a.indexes[i].name != b.indexes[i].name ||
            a.indexes[i].keyFields != b.indexes[i].keyFields)
            return false;
    return true;
}

TEST_P(StorageConformance, ListsTablesSortedIgnoringCaseAndByPattern) {
    start();
    std::vector<std::string> names;
    ASSERT_EQ(engine_->listTables("demo", "", false, names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"AuditLog", "Customers", "Invoices", "Orders",
                                               "Products", "Suppliers"}));
    ASSERT_EQ(engine_->listTables("Demo", "*s", false, names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"Customers", "Invoices", "Orders", "Products",
                                               "Suppliers"}));
    ASSERT_EQ(engine_->listTables("Demo", "?RDERS", false, names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Orders"});
    EXPECT_EQ(engine_->listTables("Nowhere", "", false, names), kNoSuchAlias);
}

TEST_P(StorageConformance, DescribesFieldsAndNumbersIndexesFromZero) {
    start();
    const Dictionary orders = dictionaryOf("Orders");
    ASSERT_EQ(orders.fields.size(), 6u);
    EXPECT_EQ(orders.fields[0].name, "OrderNo");
    ASSERT_EQ(orders.indexes.size(), 5u);
    EXPECT_EQ(orders.indexes[0].name, "");
    std::set<std::string> names;
    for (std::size_t i = 0; i < orders.indexes.size(); ++i) {
        EXPECT_EQ(orders.indexes[i].number, static_cast<std::int32_t>(i));
        if (i > 0)
            names.insert(orders.indexes[i].name);
        if (orders.indexes[i].name == "Orders_Index3") {
            EXPECT_EQ(orders.indexes[i].keyFields, (std::vector<std::string>{"Status", "Amount"}));
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"Orders_CustomerNo", "Orders_Index3",
                                            "Orders_OrderDate", "Orders_Reference"}));
    // A table with no index of its own has only index 0.
    EXPECT_EQ(dictionaryOf("AuditLog").indexes.size(), 1u);
}

TEST_P(StorageConformance, StartRequestsCheckTableAndIndexAtOnce) {
    start();
    TaskId task = 0;
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 5, task), kNoSuchIndex);
    EXPECT_EQ(task, -1);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", -1, task), kNoSuchIndex);
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "AuditLog", 1, task), kNoSuchIndex);
    EXPECT_EQ(engine_->startPack(client_, database_, "Missing", task), kNoSuchTable);
    EXPECT_EQ(engine_->startPack(client_, 77, "Orders", task), kInvalidHandle);
}

TEST_P(StorageConformance, EveryRebuildAndPackKeepsRowsSoundnessAndIndexes) {
    start();
    std::vector<std::string> tables;
    ASSERT_EQ(engine_->listTables("Demo", "", false, tables), kOk);
    ASSERT_EQ(tables.size(), 6u);
    for (const auto& table : tables) {
        SCOPED_TRACE(table);
        const auto rows = backend_->liveRows(table);
        ASSERT_GT(rows, 0);
        ASSERT_EQ(backend_->soundness(table), "ok");
        const auto before = dictionaryOf(table);
        const auto bytesBefore = backend_->bytes(table);
        for (std::int32_t index = 0; index < static_cast<std::int32_t>(before.indexes.size());
             ++index) {
            SCOPED_TRACE(index);
            TaskId task = -1;
            ASSERT_EQ(engine_->startRebuildIndex(client_, database_, table, index, task), kOk);
            ASSERT_GT(task, 0);
            RebuildStatus last;
            std::vector<std::int32_t> seen;
            ASSERT_EQ(runToEnd(task, &seen, &last), kOk);
            expectHonestPercentages(seen);
            EXPECT_EQ(last.finished, 1);
            EXPECT_EQ(last.percentDone, 100);
            EXPECT_EQ(last.resultCode, kOk);
            EXPECT_EQ(last.taskKind, 1);
            EXPECT_EQ(backend_->liveRows(table), rows);
            EXPECT_EQ(backend_->soundness(table), "ok");
        }
        TaskId task = -1;
        ASSERT_EQ(engine_->startPack(client_, database_, table, task), kOk);
        RebuildStatus last;
        ASSERT_EQ(runToEnd(task, nullptr, &last), kOk);
        EXPECT_EQ(last.taskKind, 2);
        EXPECT_EQ(backend_->liveRows(table), rows);
        EXPECT_EQ(backend_->soundness(table), "ok");
        // A quarter of the rows were deleted: the pack really compacts (tables of a page or
        // two have nothing to give back).
        EXPECT_LE(backend_->bytes(table), bytesBefore);
        if (rows > 500) {
            EXPECT_LT(backend_->bytes(table), bytesBefore);
        }
        EXPECT_TRUE(sameIndexes(before, dictionaryOf(table))) << "index numbers or names changed";
    }
    EXPECT_TRUE(log_->empty()) << "work that succeeds logs nothing: " << log_->front();
}

// The index listed at a number is the one rebuilt after the numbers moved (one index dropped,
// another created since the listing); a dropped one fails rather than hitting another.
TEST_P(StorageConformance, RebuildGoesToTheListedIndexAfterIndexesWereDroppedOrCreated) {
    start();
    const auto listed = dictionaryOf("Orders");
    ASSERT_EQ(listed.indexes.size(), 5u);
    const std::string gone = listed.indexes[1].name;
    const std::string target = listed.indexes[4].name;
    backend_->dropIndex("Orders", gone);
    backend_->createIndex("Orders", "Orders_New", "Amount");

    TaskId task = -1;
    ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 4, target, task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(backend_->soundness("Orders"), "ok");
    EXPECT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, gone, task),
              kNoSuchIndex);
    EXPECT_EQ(task, -1);
}

// Percentages as a status poller sees them: never falling, 100 once and only at the end, and
// moving within the work rather than jumping from 0 to 100.
TEST_P(StorageConformance, PercentageRisesWithinTheWorkAndReaches100OnceAtTheEnd) {
    start(150000, 1);
    for (const int index : {1, 0, -1}) {
        SCOPED_TRACE(index);
        TaskId task = -1;
        ASSERT_EQ(index < 0 ? engine_->startPack(client_, database_, "Orders", task)
                            : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                  kOk);
        std::vector<std::int32_t> seen;
        ASSERT_EQ(runToEnd(task, &seen), kOk);
        expectHonestPercentages(seen);
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }))
            << "no percentage between 0 and 100 seen";
    }
}

// Hears a storage's progress and drops it; never asks it to stop.
class QuietProgress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return false; }
};

TableSpace measure(AliasStorage& storage, const std::string& table, const SpaceScope& scope = {}) {
    QuietProgress progress;
    TableSpace space;
    const Status rc = storage.measureSpace(table, scope, progress, space);
    EXPECT_EQ(rc.code(), kOk) << rc.reason();
    return space;
}

// The figures of every storage: the table's first, then each index's under the dictionary's
// number and name, measured or sampled where the storage has the means (never left unsaid);
// what a pack would give back grows when rows are deleted and falls to next to nothing after
// the pack.
TEST_P(StorageConformance, SpaceFiguresGrowWithDeletedRowsAndFallAfterAPack) {
    start(20000, 1);
    const auto storage = makeStorage();
    ASSERT_TRUE(storage);
    const auto pack = [&] {
        QuietProgress progress;
        PackOutcome outcome;
        return storage->pack("Orders", {}, progress, outcome).code();
    };
    ASSERT_EQ(pack(), kOk);

    const Dictionary dictionary = dictionaryOf("Orders");
    const TableSpace packed = measure(*storage, "Orders");
    EXPECT_EQ(packed.table, "Orders");
    ASSERT_EQ(packed.figures.size(), dictionary.indexes.size());
    for (std::size_t i = 0; i < packed.figures.size(); ++i) {
        const SpaceFigure& figure = packed.figures[i];
        SCOPED_TRACE(figure.name);
        EXPECT_EQ(figure.indexNumber, i == 0 ? -1 : dictionary.indexes[i].number);
        EXPECT_EQ(figure.name, dictionary.indexes[i].name);
        EXPECT_NE(figure.method, FigureMethod::Estimated);
        EXPECT_GT(figure.sizeBytes, 0);
        EXPECT_GE(figure.reclaimableBytes, 0);
        EXPECT_GT(figure.measuredUnixMs, 0);
    }
    const SpaceFigure& compact = packed.figures[0];
    EXPECT_LE(compact.reclaimableBytes, compact.sizeBytes / 50 + 16384);

    backend_->deleteEvery("Orders", "OrderNo", 2);
    const SpaceFigure emptied = measure(*storage, "Orders", {true, false, ""}).figures.at(0);
    EXPECT_GE(emptied.reclaimableBytes, emptied.sizeBytes * 35 / 100);

    const std::int64_t bytesBefore = backend_->bytes("Orders");
    ASSERT_EQ(pack(), kOk);
    // Of the whole table (its indexes too, which shrink with it): at least what was foreseen.
    EXPECT_GE(bytesBefore - backend_->bytes("Orders"), emptied.reclaimableBytes * 8 / 10);
    const SpaceFigure repacked = measure(*storage, "Orders", {true, false, ""}).figures.at(0);
    EXPECT_LE(repacked.reclaimableBytes, repacked.sizeBytes / 50 + 16384);
}

// Exactly the figures asked for: the table's alone, one index's by name, none; a name or a
// table that is not there fails.
TEST_P(StorageConformance, SpaceFiguresAreThoseTheScopeAsksFor) {
    start(4000, 4);
    const auto storage = makeStorage();
    ASSERT_TRUE(storage);
    const Dictionary dictionary = dictionaryOf("Orders");
    const IndexDef& last = dictionary.indexes.back();

    const TableSpace tableOnly = measure(*storage, "Orders", {true, false, ""});
    ASSERT_EQ(tableOnly.figures.size(), 1u);
    EXPECT_EQ(tableOnly.figures[0].indexNumber, -1);
    const TableSpace oneIndex = measure(*storage, "Orders", {false, false, last.name});
    ASSERT_EQ(oneIndex.figures.size(), 1u);
    EXPECT_EQ(oneIndex.figures[0].indexNumber, last.number);
    EXPECT_EQ(oneIndex.figures[0].name, last.name);
    EXPECT_TRUE(measure(*storage, "Orders", {false, false, ""}).figures.empty());
    // A table without an index of its own: its figure alone.
    EXPECT_EQ(measure(*storage, "AuditLog").figures.size(), 1u);

    QuietProgress progress;
    TableSpace space;
    EXPECT_EQ(
        storage->measureSpace("Orders", {false, false, "Orders_Nothing"}, progress, space).code(),
        kNoSuchIndex);
    EXPECT_EQ(storage->measureSpace("Missing", {}, progress, space).code(), kNoSuchTable);
}

// Two aliases of one place are one place to the table locks: an exclusive open through one
// keeps out an exclusive open through the other.
TEST_P(StorageConformance, TwoAliasesOfOnePlaceShareTheTableLocks) {
    config_.aliases.push_back(backend_->sameplaceAlias("Again"));
    ASSERT_NO_FATAL_FAILURE(start(200, 1));
    DatabaseHandle again = 0;
    ASSERT_EQ(engine_->openDatabase(client_, "Again", again), kOk);
    CursorHandle first = 0;
    Dictionary dictionary;
    ASSERT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::Exclusive, 1000, first,
                                 dictionary),
              kOk);
    const ClientId other = engine_->connectClient("other");
    DatabaseHandle otherAgain = 0;
    ASSERT_EQ(engine_->openDatabase(other, "Again", otherAgain), kOk);
    CursorHandle second = 0;
    EXPECT_EQ(engine_->openTable(other, otherAgain, "Orders", OpenMode::Exclusive, 50, second,
                                 dictionary),
              kTableLocked);
    engine_->closeTable(client_, first);
    EXPECT_EQ(engine_->openTable(other, otherAgain, "Orders", OpenMode::Exclusive, 1000, second,
                                 dictionary),
              kOk);
}

INSTANTIATE_TEST_SUITE_P(Providers, StorageConformance, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ffserver::test
