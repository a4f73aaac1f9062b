// Alias and table listings, the dictionary, and table names from clients.
#include "EngineFixture.h"

#include <fstream>

namespace ffserver::test {

namespace fs = std::filesystem;

using EngineListing = EngineFixture;

TEST_F(EngineListing, AliasesInConfigurationOrder) {
    std::vector<std::string> names;
    ASSERT_EQ(engine_->listAliases(names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"Demo", "Empty"}));
}

// Sorting and patterns are in the storage conformance suite; here what a directory adds.
TEST_F(EngineListing, TablesSortedIgnoringCaseWithPatternAndExtension) {
    // Files that are not tables of ours stay out of the listing.
    std::ofstream(demoDir_ / "notes.txt") << "x";
    std::ofstream(demoDir_ / "Orders.ffdb.pack-tmp") << "x";
    fs::create_directory(demoDir_ / "folder.ffdb");
    fs::copy_file(tableFile("Suppliers"), demoDir_ / "apples.ffdb");

    std::vector<std::string> names;
    ASSERT_EQ(engine_->listTables("demo", "", false, names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"apples", "AuditLog", "Customers", "Invoices",
                                               "Orders", "Products", "Suppliers"}));
    ASSERT_EQ(engine_->listTables("Demo", "*s", true, names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"apples.ffdb", "Customers.ffdb", "Invoices.ffdb",
                                               "Orders.ffdb", "Products.ffdb", "Suppliers.ffdb"}));
    ASSERT_EQ(engine_->listTables("Empty", "*", false, names), kOk);
    EXPECT_TRUE(names.empty());
}

// The fields and index numbers every storage gives are in the storage conformance suite;
// here SQLite's types and the creation order of a directory table's indexes.
TEST_F(EngineListing, DictionaryHasFieldsAndIndexesInCreationOrder) {
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(engine_->openTable(client_, database_, "Orders", OpenMode::SharedReadWrite, 100,
                                 cursor, dictionary),
              kOk);
    ASSERT_EQ(dictionary.fields.size(), 6u);
    EXPECT_EQ(dictionary.fields[0].type, "INTEGER");
    EXPECT_EQ(dictionary.fields[4].type, "REAL");
    ASSERT_EQ(dictionary.indexes.size(), 5u);
    const std::vector<std::string> names = {"Orders_CustomerNo", "Orders_OrderDate",
                                            "Orders_Index3", "Orders_Reference"};
    for (std::size_t i = 1; i < dictionary.indexes.size(); ++i)
        EXPECT_EQ(dictionary.indexes[i].name, names[i - 1]);
}

TEST_F(EngineListing, IndexOrderFollowsCreationNotNames) {
    // Created in the order z, a, m: the numbers follow that order, not the alphabet.
    execSql(tableFile("Suppliers"), "DROP INDEX \"Suppliers_Name\";"
                                    "CREATE INDEX \"z\" ON \"data\"(\"Country\");"
                                    "CREATE INDEX \"a\" ON \"data\"(\"Name\");"
                                    "CREATE INDEX \"m\" ON \"data\"(\"Country\", \"Name\")");
    CursorHandle cursor = 0;
    Dictionary dictionary;
    ASSERT_EQ(engine_->openTable(client_, database_, "Suppliers", OpenMode::ReadOnly, 100, cursor,
                                 dictionary),
              kOk);
    ASSERT_EQ(dictionary.indexes.size(), 4u);
    EXPECT_EQ(dictionary.indexes[1].name, "z");
    EXPECT_EQ(dictionary.indexes[2].name, "a");
    EXPECT_EQ(dictionary.indexes[3].name, "m");
}

TEST_F(EngineListing, BadTableNamesAreRefusedEverywhere) {
    // A real file one level up that a path-walking name would reach.
    fs::copy_file(tableFile("Suppliers"), dir_->path() / "Outside.ffdb");
    const std::string bad[] = {"../Outside",         "", "..", "x/y", std::string("A\0B", 3),
                               std::string(300, 'x')};
    for (const auto& name : bad) {
        CursorHandle cursor = 0;
        Dictionary dictionary;
        TaskId task = 0;
        EXPECT_EQ(
            engine_->openTable(client_, database_, name, OpenMode::ReadOnly, 0, cursor, dictionary),
            kInvalidName)
            << name;
        EXPECT_EQ(engine_->startPack(client_, database_, name, task), kInvalidName) << name;
        EXPECT_EQ(task, -1);
        EXPECT_EQ(engine_->startRebuildIndex(client_, database_, name, 0, task), kInvalidName);
    }
}

TEST_F(EngineListing, MissingAndDamagedTablesGiveClearCodes) {
    CursorHandle cursor = 0;
    Dictionary dictionary;
    EXPECT_EQ(engine_->openTable(client_, database_, "Nothing", OpenMode::ReadOnly, 0, cursor,
                                 dictionary),
              kNoSuchTable);
    std::ofstream(demoDir_ / "Garbage.ffdb") << std::string(5000, 'g');
    EXPECT_EQ(engine_->openTable(client_, database_, "Garbage", OpenMode::ReadOnly, 0, cursor,
                                 dictionary),
              kCorruptTable);
    DatabaseHandle other = 0;
    EXPECT_EQ(engine_->openDatabase(client_, "Nowhere", other), kNoSuchAlias);
    EXPECT_EQ(engine_->openTable(client_, 999, "Orders", OpenMode::ReadOnly, 0, cursor, dictionary),
              kInvalidHandle);
}

} // namespace ffserver::test
