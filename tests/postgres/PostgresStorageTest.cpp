// The engine over a PostgreSQL alias: what a database adds to what every storage does (the
// storage conformance suite): which relations are tables, PostgreSQL's names and types, the
// index order, progress on large tables.
#include "tests/postgres/PostgresFixture.h"

#include <algorithm>

namespace pg_test {
namespace {

using namespace ffserver;

// Percentages as a status poller sees them: never falling, 100 exactly once, at the end.
void expectHonestPercentages(const std::vector<std::int32_t>& seen) {
    // The fatal form matters, since back() on an empty vector is undefined. It leaves only this
    // helper; the calling test carries on.
    ASSERT_FALSE(seen.empty());
    // Repeated values are fine: 0, 40, 40, 100 passes, while 0, 100, 100 fails the count below.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 1);
}

TEST_F(PostgresEngine, ListsDescribesAndPacksTheSchemasTablesAndMaterializedViews) {
    writeDemo(4000);
    db_->exec("CREATE MATERIALIZED VIEW \"Totals\" AS SELECT 1 AS one");
    db_->exec("CREATE VIEW \"NotATable\" AS SELECT 1 AS one");
    db_->exec("CREATE SCHEMA other");
    db_->exec("CREATE TABLE other.\"Elsewhere\" (x int)");
    startEngine();

    std::vector<std::string> names;
    ASSERT_EQ(engine_->listTables("Sales", "", true, names), kOk);
    // The comparison is exact, so listing the plain view NotATable, or Elsewhere from another
    // schema, would fail it. The materialized view Totals has to be there.
    EXPECT_EQ(names, (std::vector<std::string>{"AuditLog", "Customers", "Invoices", "Orders",
                                               "Products", "Suppliers", "Totals"}));

    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 0, cursor,
                                 dictionary),
              kOk);
    ASSERT_EQ(dictionary.fields.size(), 6u);
    EXPECT_EQ(dictionary.fields[0].type, "bigint");
    EXPECT_EQ(dictionary.fields[4].type, "double precision");
    ASSERT_EQ(dictionary.indexes.size(), 5u);
    // By name, an order no rebuild changes.
    EXPECT_EQ(dictionary.indexes[1].name, "Orders_CustomerNo");
    EXPECT_EQ(dictionary.indexes[2].name, "Orders_Index3");
    EXPECT_EQ(dictionary.indexes[3].name, "Orders_OrderDate");
    engine_->closeTable(client_, cursor);

    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Totals", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty log.
    EXPECT_TRUE(log_->empty()) << log_->front();
}

TEST_F(PostgresEngine, NamesThatNeedQuotingAreUsedExactlyAsSpelled) {
    db_->exec("CREATE SCHEMA \"Sales Dept\"");
    // Inside a quoted SQL identifier a doubled quote stands for one, so the table is really called
    // Big "Deals"; DROP TABLE x. The columns name and NAME differ only in case, which PostgreSQL
    // would fold together if they went unquoted.
    db_->exec("CREATE TABLE \"Sales Dept\".\"Big \"\"Deals\"\"; DROP TABLE x\" "
              "(\"Order No\" int, \"name\" text, \"NAME\" text)");
    db_->exec("INSERT INTO \"Sales Dept\".\"Big \"\"Deals\"\"; DROP TABLE x\" "
              "SELECT g, 'n' || g, 'N' || g FROM generate_series(1, 500) g");
    db_->exec("CREATE INDEX \"By \"\"No\"\"\" ON \"Sales Dept\".\"Big \"\"Deals\"\"; DROP TABLE "
              "x\" (\"Order No\")");
    db_->exec("CREATE INDEX \"lower\" ON \"Sales Dept\".\"Big \"\"Deals\"\"; DROP TABLE x\" "
              "(lower(\"NAME\"), \"name\")");
    // The text inside the long name mentions this table. The count near the end can be answered
    // only while it exists.
    db_->exec("CREATE TABLE \"Sales Dept\".x (y int)");
    // The same name in another schema, with one column and no index: the three fields and 500 rows
    // expected below can't come from here.
    db_->exec("CREATE TABLE public.\"Big \"\"Deals\"\"; DROP TABLE x\" (other int)");
    startEngine(500, false, "postgres", "Sales Dept");

    const std::string table = "Big \"Deals\"; DROP TABLE x";
    std::vector<std::string> names;
    // The lower-case mask has to find a name starting with "Big", so masks ignore case; the last
    // check shows that openTable does not.
    ASSERT_EQ(engine_->listTables("Sales", "big*", false, names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{table});
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(
        engine_->openTable(client_, database_, table, OpenMode::ReadOnly, 0, cursor, dictionary),
        kOk);
    ASSERT_EQ(dictionary.fields.size(), 3u);
    EXPECT_EQ(dictionary.fields[0].name, "Order No");
    // Only two indexes were created and the table has no primary key, so entry 0 is not a
    // PostgreSQL index. The real ones start at 1.
    ASSERT_EQ(dictionary.indexes.size(), 3u);
    EXPECT_EQ(dictionary.indexes[1].name, "By \"No\"");
    EXPECT_EQ(dictionary.indexes[1].keyFields, std::vector<std::string>{"Order No"});
    // An expression key comes back as SQL text with its quotes, a plain column as its bare name.
    EXPECT_EQ(dictionary.indexes[2].keyFields,
              (std::vector<std::string>{"lower(\"NAME\")", "name"}));
    engine_->closeTable(client_, cursor);

    // Entry 0 has no PostgreSQL index behind it, yet its rebuild must end with kOk too.
    for (std::int32_t index : {0, 1, 2}) {
        TaskId task = -1;
        ASSERT_EQ(engine_->startRebuildIndex(client_, database_, table, index, task), kOk);
        EXPECT_EQ(runToEnd(task), kOk) << index;
    }
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, table, task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"Sales Dept\".x"), "0") << "x is still there";
    EXPECT_EQ(liveRows("\"Sales Dept\".\"Big \"\"Deals\"\"; DROP TABLE x\""), 500);
    EXPECT_EQ(engine_->openTable(client_, database_, "big \"deals\"; drop table x",
                                 OpenMode::ReadOnly, 0, cursor, dictionary),
              kNoSuchTable)
        << "PostgreSQL's names are exact";
}

TEST_F(PostgresEngine, PercentageMovesWithinTheWorkAndReaches100Once) {
    writeDemo(300000, 1);
    for (const bool concurrently : {false, true}) {
        startEngine(500, concurrently);
        // Here -1 stands for a pack of the table; 0 and 1 are positions in its index list.
        for (const std::int32_t index : {-1, 0, 1}) {
            SCOPED_TRACE(std::to_string(index) + (concurrently ? " concurrently" : ""));
            TaskId task = -1;
            ASSERT_EQ(index < 0
                          ? engine_->startPack(client_, database_, "Orders", task)
                          : engine_->startRebuildIndex(client_, database_, "Orders", index, task),
                      kOk);
            std::vector<std::int32_t> seen;
            EXPECT_EQ(runToEnd(task, &seen), kOk);
            expectHonestPercentages(seen);
            // A task that reported just 0 and 100 would satisfy the helper above, so a value in
            // between is asked for separately.
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) {
                return p > 0 && p < 100;
            })) << "no percentage between 0 and 100 seen";
            RebuildStatus status;
            engine_->taskStatus(task, 0, status);
            // The status must still be readable after the task has ended. The bound is loose
            // because an estimate need not equal the real row count.
            EXPECT_GT(status.rowsTotal, 200000) << "the planner's estimate";
        }
    }
}

} // namespace
} // namespace pg_test
