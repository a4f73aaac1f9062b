// The client operations' contracts, run against both transports (the embedded engine and a
// real ffserver over TCP on loopback), on directory and on PostgreSQL aliases.
#include "ClientTestSupport.h"
#include "ff/EmbeddedEngine.h"
#include "ff/ff.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "ffserver/sqlite/SqliteConnection.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/TransportSeams.h"
#include "wire/ResultCodes.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace ff::test {
namespace {

enum class Via { Embedded, Tcp, Postgres, PostgresTcp };

// TestData's aliases on a database of the test run's PostgreSQL cluster: "Demo" (the same
// three demo tables), "Empty" (a schema without tables), "DEMO" (Demo again), "Ro" (a schema
// holding "Frozen", a copy of Orders and its indexes, seen as a role that does not own it).
struct PostgresData {
    explicit PostgresData(const std::filesystem::path& dir) : reader("reader_" + db.name()) {
        ffserver::DemoOptions options;
        options.tables = 3;
        options.rows = 3000;
        ffserver::writeDemoDatabase(db.address(), "public", options);
        db.exec("CREATE SCHEMA empty");
        db.exec("CREATE SCHEMA frozen");
        db.exec("CREATE TABLE frozen.\"Frozen\" (LIKE public.\"Orders\" INCLUDING ALL)");
        pg_test::execAdmin("CREATE ROLE " + reader + " LOGIN");
        db.exec("GRANT USAGE ON SCHEMA frozen TO " + reader);
        db.exec("GRANT SELECT ON ALL TABLES IN SCHEMA frozen TO " + reader);
        ffserver::ServerConfig server;
        server.serverName = TestData::kServerName;
        server.taskWaitMs = 300;
        const auto alias = [&](const char* name, const std::string& address,
                               const std::string& schema) {
            ffserver::AliasEntry entry{name, address};
            entry.settings["schema"] = schema;
            server.aliases.push_back(entry);
        };
        alias("Demo", db.address(), "public");
        alias("Empty", db.address(), "empty");
        alias("DEMO", db.address(), "public");
        alias("Ro", db.address(reader), "frozen");
        config = dir / "postgres.conf";
        ffserver::saveServerConfig(server, config, ffserver::builtInStorageProviders());
    }
    ~PostgresData() {
        try {
            pg_test::execAdmin("DROP OWNED BY " + reader);
        } catch (const std::exception&) {
        }
    }

    pg_test::TestDatabase db;
    std::string reader;
    std::filesystem::path config;
};

class ClientContract : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        data_ = std::make_unique<TestData>();
        if (onPostgres())
            postgres_ = std::make_unique<PostgresData>(data_->dir.path());
        if (overTcp()) {
            server_ = std::make_unique<ServerProcess>(postgres_ ? postgres_->config : data_->config,
                                                      data_->dir.path() / "log");
            ConfigureClient(tcpConfig(server_->port()));
        } else {
            ClientConfig config = embeddedConfig(*data_);
            if (postgres_)
                config.serverConfig = postgres_->config;
            ConfigureClient(config);
        }
        database_.SetDatabaseName("ThingsToCome");
        table_.SetDatabaseName("ThingsToCome");
        table_.SetTimeout(10000);
    }

    void TearDown() override {
        table_.Close();
        database_.Close();
        AutomaticClient().Close();
        ResetEmbeddedEngine();
        server_.reset();
        if (postgres_) {
            const std::string reader = postgres_->reader;
            postgres_.reset();
            pg_test::execAdmin("DROP ROLE IF EXISTS " + reader);
        }
    }

    bool onPostgres() const {
        return GetParam() == Via::Postgres || GetParam() == Via::PostgresTcp;
    }
    bool overTcp() const { return GetParam() == Via::Tcp || GetParam() == Via::PostgresTcp; }

    // What follows a table name in a listing with extensions.
    std::string extension() const { return onPostgres() ? "" : ".ffdb"; }

    // Polls a task to its end as the rebuild runs do; the percentages seen.
    std::vector<int> poll(std::int32_t task) {
        std::vector<int> seen;
        bool finished = false;
        TffRebuildStatus status{};
        Check(DefaultSession().GetTaskStatus(task, finished, status));
        while (!finished) {
            seen.push_back(status.percentDone);
            Check(DefaultSession().GetTaskStatus(task, finished, status));
        }
        return seen;
    }

    void openDemo() {
        database_.SetAliasName("Demo");
        database_.Open();
    }

    testing_support::TransportSeams seams_; // the embedded connections' request log
    std::unique_ptr<TestData> data_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PostgresData> postgres_;
    TffDatabase database_;
    TffTable table_;
};

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EffDatabaseError& e) {
        return e.what();
    }
    return "(nothing raised)";
}

TEST_P(ClientContract, OwningSessionIsTheAutomaticOneOrRaises) {
    EXPECT_EQ(&database_.Session(), &AutomaticSession());
    database_.SetSessionName("Elsewhere");
    EXPECT_EQ(messageOf([&] { database_.Session(); }),
              "FlashFiler: ThingsToCome: Database [ThingsToCome] has no owning session "
              "[no error code]");
}

TEST_P(ClientContract, AliasListingEmptiesSkipsCaseDuplicatesAndRestoresClosedState) {
    std::vector<std::string> list = {"stale"};
    ASSERT_FALSE(AutomaticClient().Active());
    EXPECT_EQ(database_.Session().GetAliasNames(list), 0);
    // "DEMO" differs from "Demo" only in case: listed once, in the server's order.
    EXPECT_EQ(list, (std::vector<std::string>{"Demo", "Empty", "Ro"}));
    EXPECT_FALSE(AutomaticSession().Active());
    EXPECT_FALSE(AutomaticClient().Active());

    // Open before: stays open.
    AutomaticSession().Open();
    EXPECT_EQ(AutomaticSession().GetAliasNames(list), 0);
    EXPECT_TRUE(AutomaticSession().Active());
    EXPECT_TRUE(AutomaticClient().Active());
}

TEST_P(ClientContract, AliasNameChangesOnlyWhileClosed) {
    database_.SetAliasName("Demo");
    database_.Open();
    EXPECT_EQ(messageOf([&] { database_.SetAliasName("Empty"); }),
              "FlashFiler: ThingsToCome: The database must be closed before performing this "
              "operation [no error code]");
    EXPECT_EQ(database_.AliasName(), "Demo");
    database_.Close();
    database_.SetAliasName("Empty");
    EXPECT_EQ(database_.AliasName(), "Empty");
}

TEST_P(ClientContract, ActiveOpensSessionAndClientAndStaysClosedOnFailure) {
    database_.SetAliasName("NoSuchAlias");
    try {
        database_.Open();
        FAIL() << "opened an unknown alias";
    } catch (const EffDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), wire::kNoSuchAlias);
        EXPECT_EQ(std::string(e.what()),
                  "FlashFiler: ThingsToCome: Unknown alias. [$220C/8716]\nalias NoSuchAlias");
    }
    EXPECT_FALSE(database_.Active());
    EXPECT_EQ(database_.AliasName(), "NoSuchAlias");

    database_.Close(); // closing a closed database does nothing
    database_.SetAliasName("Demo");
    database_.SetActive(true);
    EXPECT_TRUE(database_.Active());
    EXPECT_TRUE(AutomaticSession().Active());
    EXPECT_TRUE(AutomaticClient().Active());
    database_.SetActive(false);
    EXPECT_FALSE(database_.Active());
}

TEST_P(ClientContract, TableListingCases) {
    openDemo();
    std::vector<std::string> list = {"stale"};
    TffSession& session = database_.Session();

    // A server alias without a database of that name: a temporary database.
    session.GetTableNames("Demo", "", false, false, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "Customers");
    EXPECT_EQ(std::count(list.begin(), list.end(), kOrders), 1);
    session.GetTableNames("demo", "O*", true, false, list);
    EXPECT_EQ(list, (std::vector<std::string>{"Orders" + extension()}));

    // Neither a database nor a server alias: empty, no error.
    session.GetTableNames("Nowhere", "", false, false, list);
    EXPECT_TRUE(list.empty());

    // A database of the session named like the argument wins; its alias is listed, and it
    // is closed again since it was closed.
    TffDatabase named;
    named.SetDatabaseName("Nowhere");
    named.SetAliasName("Empty");
    list = {"stale"};
    session.GetTableNames("nowhere", "", false, false, list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(named.Active());
    named.SetAliasName("Demo");
    session.GetTableNames("Nowhere", "", false, false, list);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(named.Active());
}

TEST_P(ClientContract, TableNameAndClearingMarkDefinitionsOutOfDate) {
    openDemo();
    std::vector<std::string> names;
    table_.SetTableName(kOrders);
    table_.GetIndexNames(names);
    EXPECT_TRUE(table_.IndexDefs().Updated());
    EXPECT_TRUE(table_.FieldDefs().Updated());
    const std::size_t orderFields = table_.FieldDefs().Count();

    table_.SetTableName("Customers");
    EXPECT_FALSE(table_.IndexDefs().Updated());
    EXPECT_TRUE(table_.FieldDefs().Updated());
    // Field definitions still up to date: the listing keeps them (they are the old table's).
    table_.GetIndexNames(names);
    EXPECT_EQ(table_.FieldDefs().Count(), orderFields);

    // Clearing both, as the table-choice step does, makes the listing read both anew.
    table_.IndexDefs().Clear();
    table_.FieldDefs().Clear();
    EXPECT_FALSE(table_.IndexDefs().Updated());
    EXPECT_FALSE(table_.FieldDefs().Updated());
    table_.GetIndexNames(names);
    EXPECT_TRUE(table_.FieldDefs().Updated());
    EXPECT_GT(table_.FieldDefs().Count(), 0u);

    // An empty collection stays as it was marked.
    TffFieldDefs empty;
    empty.SetUpdated(true);
    empty.Clear();
    EXPECT_TRUE(empty.Updated());
}

TEST_P(ClientContract, IndexListingInNumberOrderAndTableClosedAfterwards) {
    database_.SetAliasName("Demo"); // closed: the listing opens it
    table_.SetTableName(kOrders);
    std::vector<std::string> names = {"stale"};
    table_.GetIndexNames(names);
    ASSERT_EQ(names.size(), 5u); // index 0 and Orders' four indexes
    EXPECT_EQ(names[0], "Sequential Access Index");
    EXPECT_TRUE(database_.Active());
    EXPECT_FALSE(table_.Active());
    for (std::size_t i = 0; i < table_.IndexDefs().Count(); ++i)
        EXPECT_EQ(table_.IndexDefs()[i].Number, static_cast<std::int32_t>(i));

    // Closed afterwards: another client can now hold the table exclusively.
    TffClient otherClient("other");
    TffSession otherSession("other", "other");
    TffDatabase otherDatabase;
    otherDatabase.SetDatabaseName("ThingsToCome");
    otherDatabase.SetSessionName("other");
    otherDatabase.SetAliasName("Demo");
    TffTable exclusive;
    exclusive.SetSessionName("other");
    exclusive.SetDatabaseName("ThingsToCome");
    exclusive.SetTableName(kOrders);
    exclusive.SetExclusive(true);
    exclusive.SetTimeout(0);
    EXPECT_NO_THROW(exclusive.Open());
}

TEST_P(ClientContract, TableHeldExclusivelyElsewhereFailsAfterTimeout) {
    TffClient otherClient("other");
    TffSession otherSession("other", "other");
    TffDatabase otherDatabase;
    otherDatabase.SetDatabaseName("Mine");
    otherDatabase.SetSessionName("other");
    otherDatabase.SetAliasName("Demo");
    TffTable holder;
    holder.SetSessionName("other");
    holder.SetDatabaseName("Mine");
    holder.SetTableName(kOrders);
    holder.SetExclusive(true);
    holder.Open();

    openDemo();
    table_.SetTableName(kOrders);
    table_.SetTimeout(200);
    std::vector<std::string> names = {"stale"};
    try {
        table_.GetIndexNames(names);
        FAIL() << "listed a table held exclusively";
    } catch (const EffDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), wire::kTableLocked) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("FlashFiler: Orders: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(table_.Active());

    holder.Close();
    table_.GetIndexNames(names);
    EXPECT_EQ(names.size(), 5u);
}

TEST_P(ClientContract, ReadOnlyTableListedThroughFallback) {
    database_.SetAliasName("Ro");
    database_.Open();
    table_.SetTableName("Frozen");
    std::vector<std::string> names;
    table_.GetIndexNames(names);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "Sequential Access Index");
    // Without the fallback the server refuses a writing open.
    TffTable writer;
    writer.SetDatabaseName("ThingsToCome");
    writer.SetTableName("Frozen");
    EXPECT_EQ(messageOf([&] { writer.Open(); }),
              "FlashFiler: Frozen: Table is read only. [$220B/8715]\nalias Ro, table Frozen");
}

TEST_P(ClientContract, StartRequestsSetTaskIdAndCheckTheName) {
    openDemo();
    std::int32_t task = 42;
    EXPECT_EQ(messageOf([&] { database_.ReIndexTable("", 1, task); }),
              "FlashFiler: ThingsToCome: Table name must not be empty [no error code]");
    EXPECT_EQ(task, -1);
    task = 42;
    EXPECT_THROW(database_.PackTable("", task), EffDatabaseError);
    EXPECT_EQ(task, -1);

    task = 42;
    EXPECT_EQ(database_.ReIndexTable("NoSuchTable", 1, task), wire::kNoSuchTable);
    EXPECT_EQ(task, -1);
    // Cut to 255 characters before it is sent.
    EXPECT_NE(database_.PackTable(std::string(300, 'x'), task), 0);
    EXPECT_EQ(task, -1);
    if (!overTcp()) {
        const auto log = seams_.requests();
        EXPECT_NE(std::find(log.begin(), log.end(), "pack " + std::string(255, 'x')), log.end());
    }

    ASSERT_EQ(database_.ReIndexTable(kOrders, 2, task), 0);
    EXPECT_GT(task, 0);
    const auto seen = poll(task);
    for (int p : seen)
        EXPECT_TRUE(p >= 0 && p <= 100) << p;
    ASSERT_EQ(database_.PackTable(kOrders, task), 0);
    poll(task);
}

// A rebuild request carries the name the table component listed at that number: an index
// dropped since the listing fails naming it, and the ones after it are still found by name
// although their numbers moved.
TEST_P(ClientContract, RebuildGoesToTheIndexListedAtTheNumber) {
    openDemo();
    table_.SetTableName(kOrders);
    std::vector<std::string> names;
    table_.GetIndexNames(names);
    ASSERT_EQ(names.size(), 5u);
    const std::string dropped = "DROP INDEX \"" + names[1] + "\"";
    if (onPostgres()) {
        postgres_->db.exec(dropped);
    } else {
        ffserver::SqliteConnection file((data_->demoDir / "Orders.ffdb").string(), true);
        ASSERT_EQ(file.exec(dropped), 0);
    }
    std::int32_t task = -1;
    EXPECT_EQ(database_.ReIndexTable(kOrders, 1, task), wire::kNoSuchIndex);
    EXPECT_EQ(task, -1);
    ASSERT_EQ(database_.ReIndexTable(kOrders, 4, task), 0) << "by its name, now number 3";
    poll(task);
    // Listed anew, the numbers are today's.
    table_.IndexDefs().Clear();
    table_.GetIndexNames(names);
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(database_.ReIndexTable(kOrders, 4, task), wire::kNoSuchIndex);
}

TEST_P(ClientContract, TaskStatusQueries) {
    bool finished = false;
    TffRebuildStatus status;
    std::memset(&status, 0x5A, sizeof status);
    EXPECT_EQ(DefaultSession().GetTaskStatus(-1, finished, status), 0);
    EXPECT_TRUE(finished);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&status);
    for (std::size_t i = 0; i < 28; ++i)
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(bytes[28], 1);
    EXPECT_FALSE(AutomaticClient().Active()) << "task -1 must not reach the server";

    const std::int32_t code = DefaultSession().GetTaskStatus(987654, finished, status);
    EXPECT_EQ(code, wire::kObjectNotFound);
    EXPECT_EQ(messageOf([&] { Check(code); }),
              "FlashFiler: Could not find object. [$2208/8712]\ntask 987654");
}

// The server's reason reaches the message, over either transport: the code's line as it
// always was, then what the failure concerns and why.
TEST_P(ClientContract, FailureReasonFollowsTheCodeLine) {
    database_.SetAliasName("Ro");
    database_.Open();
    std::int32_t task = 42;
    const std::int32_t code = database_.PackTable("Frozen", task);
    EXPECT_EQ(code, wire::kTableReadOnly);
    EXPECT_EQ(task, -1);
    const std::string reason = ReasonFor(code);
    const std::string message = messageOf([&] { Check(code); });
    EXPECT_EQ(message, "FlashFiler: Table is read only. [$220B/8715]\n" + reason);
    if (onPostgres())
        EXPECT_EQ(reason.rfind("alias Ro, table Frozen: owned by role \"postgres\"; role \"" +
                                   postgres_->reader + "\" is neither",
                               0),
                  0u)
            << reason;
    else
        EXPECT_EQ(reason.rfind("alias Ro, table Frozen: the table file ", 0), 0u) << reason;
    // A success forgets it: a later check of the same code has nothing to add.
    std::vector<std::string> names;
    ASSERT_EQ(DefaultSession().GetAliasNames(names), 0);
    EXPECT_EQ(ReasonFor(code), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientContract,
                         ::testing::Values(Via::Embedded, Via::Tcp, Via::Postgres,
                                           Via::PostgresTcp),
                         [](const auto& info) {
                             return info.param == Via::Embedded   ? "Embedded"
                                    : info.param == Via::Tcp      ? "Tcp"
                                    : info.param == Via::Postgres ? "Postgres"
                                                                  : "PostgresTcp";
                         });

} // namespace
} // namespace ff::test
