// How the client components find each other and go down together: closing an owner closes
// what depends on it, and an owner freed before its tables leaves them closed and usable.
#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/ff.h"

#include <gtest/gtest.h>
#include <memory>

namespace ff::test {
namespace {

class ComponentLifetime : public ::testing::Test {
protected:
    void SetUp() override { ConfigureClient(embeddedConfig(data_)); }
    void TearDown() override {
        AutomaticClient().Close();
        ResetEmbeddedEngine();
    }

    // A database on the demo alias in `session`, and a table open through it.
    static std::unique_ptr<TffDatabase> openDatabase(const std::string& session) {
        auto database = std::make_unique<TffDatabase>();
        database->SetSessionName(session);
        database->SetDatabaseName("Things");
        database->SetAliasName("Demo");
        database->Open();
        return database;
    }
    static std::unique_ptr<TffTable> openTable(const std::string& session) {
        auto table = std::make_unique<TffTable>();
        table->SetSessionName(session);
        table->SetDatabaseName("THINGS"); // found by name, ignoring case
        table->SetTableName(kOrders);
        table->Open();
        return table;
    }

    TestData data_;
};

TEST_F(ComponentLifetime, ClosingAnOwnerClosesWhatDependsOnIt) {
    TffClient client("Second");
    TffSession session("Work", "SECOND");
    auto database = openDatabase("work");
    auto table = openTable("Work");
    EXPECT_EQ(table->OpenDatabase(), database.get());
    EXPECT_EQ(session.FindDatabase("things"), database.get());
    EXPECT_TRUE(client.Active());
    EXPECT_FALSE(AutomaticClient().Active()) << "opened through another client";

    session.Close();
    EXPECT_FALSE(table->Active());
    EXPECT_FALSE(database->Active());
    EXPECT_TRUE(client.Active()) << "a session does not close its client";

    database->Open();
    table->Open();
    client.Close();
    EXPECT_FALSE(table->Active());
    EXPECT_FALSE(database->Active());
    EXPECT_FALSE(session.Active());

    // Everything opens again over a new connection.
    table->Open();
    EXPECT_TRUE(table->Active());
    EXPECT_TRUE(client.Active());
}

TEST_F(ComponentLifetime, OwnerFreedBeforeItsTablesLeavesThemClosedAndUsable) {
    auto session = std::make_unique<TffSession>("Work");
    auto database = openDatabase("Work");
    auto table = openTable("Work");

    database.reset();
    EXPECT_FALSE(table->Active());
    EXPECT_EQ(table->OpenDatabase(), nullptr);
    // Without a database of that name the table takes the name as an alias: none is "THINGS".
    EXPECT_THROW(table->Open(), EffDatabaseError);
    table->SetDatabaseName("Demo");
    table->Open();
    EXPECT_TRUE(table->Active());

    database = openDatabase("Work");
    session.reset();
    EXPECT_FALSE(table->Active()) << "the table's temporary database went with its session";
    EXPECT_FALSE(database->Active());
    EXPECT_THROW(database->Session(), EffDatabaseError);
    EXPECT_THROW(table->Open(), EffDatabaseError);
    table.reset(); // after its session and next to a database without one: nothing to release
    EXPECT_FALSE(database->Active());
}

} // namespace
} // namespace ff::test
