// Runs on PostgreSQL aliases, from the window down to the database: a table run with "Pack
// table", offline and on an online alias, an alias run past a table of another role, and
// PostgreSQL's reason in the error box.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/postgres/PgCluster.h"

#include <QSignalSpy>
#include <QStringList>
#include <set>

namespace console_test {
namespace {

// Each test gets a PostgreSQL database of its own, served as alias "Sales" beside the file-based
// "Demo". The window talks to an embedded server that reads both from a saved configuration file.
class PostgresRun : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        db_ = std::make_unique<pg_test::TestDatabase>();
        ffserver::DemoOptions demo;
        // The single table is "Orders", which the test names in its SQL.
        demo.tables = 1;
        demo.rows = 200000; // large enough that the pack is seen running
        ffserver::writeDemoDatabase(db_->address(), "public", demo);
        ffserver::ServerConfig config;
        config.aliases = {{"Demo", data_->DemoDir()}, {"Sales", db_->address()}};
        const auto file = data_->Root() / "postgres.conf";
        ffserver::saveServerConfig(config, file, ffserver::builtInStorageProviders());
        // Comes last: the database has to be filled and the file written before the server is
        // configured from it.
        Configure(EmbeddedConfig(file));
    }
    // The base goes first and the database last, the reverse of SetUp, because PostgreSQL refuses
    // to drop a database that still has sessions.
    void TearDown() override {
        WindowTest::TearDown();
        db_.reset();
    }
    // Held by pointer so that SetUp can create it and TearDown can release it at a chosen moment,
    // before the fixture itself is destroyed.
    std::unique_ptr<pg_test::TestDatabase> db_;
};

TEST_F(PostgresRun, TableRunWithPackMovesEveryBarAndLeavesTheTableSmallerAndValid) {
    const std::string rows = db_->scalar("SELECT count(*) FROM \"Orders\"");
    // Counts the table with its indexes and TOAST data. The inner double quotes keep the capital
    // letter, as PostgreSQL would otherwise look for "orders". It is a lambda because the size is
    // read once before the run and once after it.
    const auto size = [&] {
        return std::stoll(db_->scalar("SELECT pg_total_relation_size('\"Orders\"')"));
    };
    const auto sizeBefore = size();

    TFrmPXMain& w = MakeWindow();
    ChooseTable("Sales", "Orders");
    EXPECT_EQ(w.ComboBoxIndex->Count(), 5); // index 0 and the table's four
    w.CheckBoxPack->SetChecked(true);
    // The spies must exist before the click: the run is over when click() returns, and later only
    // the final positions could be read.
    QSignalSpy packed(w.ProgressBarPacked, &QProgressBar::valueChanged);
    QSignalSpy index(w.ProgressGaugeIndex, &QProgressBar::valueChanged);
    // Drops the requests made while choosing the table, so that the log holds those of the run
    // alone.
    ClearLog();
    w.BitBtnReIndexTable->click();

    // On failure the text of the first box is printed, which carries the server's reason.
    EXPECT_TRUE(shown_.empty()) << (shown_.empty() ? "" : shown_[0].text.toStdString());
    std::vector<std::string> tasks;
    // rfind(prefix, 0) == 0 means "starts with". The filter leaves out other requests, such as
    // status queries, whose number depends on timing.
    for (const auto& r : Requests())
        if (r.rfind("pack ", 0) == 0 || r.rfind("rebuildIndex ", 0) == 0)
            tasks.push_back(r);
    // The order counts as well: the pack comes first, then each index from 0 upwards.
    EXPECT_EQ(tasks, (std::vector<std::string>{"pack Orders", "rebuildIndex Orders 0",
                                               "rebuildIndex Orders 1", "rebuildIndex Orders 2",
                                               "rebuildIndex Orders 3", "rebuildIndex Orders 4"}));
    // A finished pack shows a full bar.
    EXPECT_EQ(w.ProgressBarPacked->Position(), 100);
    EXPECT_EQ(w.ProgressGaugeIndex->Position(), 100);
    EXPECT_EQ(w.ProgressGaugeTable->Position(), w.ProgressGaugeTable->Max());
    // One step for the pack and one for each of the five indexes: 1 + 5 = 6.
    EXPECT_EQ(w.ProgressGaugeTable->Max(), 6);
    EXPECT_EQ(w.ProgressGaugeAlias->Position(), 0) << "a table run leaves the alias bar";
    // A bar that jumped from 0 straight to 100 would change once, so two changes prove that a
    // percentage was shown on the way. This is why the table needs so many rows.
    EXPECT_GE(packed.count(), 2);
    // At least one change for each of the five indexes rebuilt.
    EXPECT_GE(index.count(), 5);
    EXPECT_TRUE(w.Enabled());

    // Packing may give back room but must not lose rows; both counts are compared as the text the
    // database returned.
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"Orders\""), rows);
    // An index whose concurrent build broke off stays in the catalogue with indisvalid false; none
    // may be left on the table.
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                          "WHERE c.relname = 'Orders' AND NOT i.indisvalid"),
              "0");
    EXPECT_LT(size(), sizeBefore);
}

// Alias "Sales" connects as a role of the test that owns a_mine and c_mine but not b_theirs
// (the superuser's); "NoSchema" names a schema the database lacks; "Lost" a database that
// does not exist.
class PostgresFailures : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        db_ = std::make_unique<pg_test::TestDatabase>();
        // Roles belong to the whole cluster, not to one database, so the name is derived from that
        // of the test's database. It goes into the SQL unquoted and must therefore be a plain
        // lower-case identifier.
        role_ = "maint_" + db_->name();
        // The role is no superuser, so the ownership of each table decides what it may maintain.
        pg_test::execAdmin("CREATE ROLE " + role_ + " LOGIN");
        // Where the data directory is, for the free disk space check before a pack.
        pg_test::execAdmin("GRANT pg_read_all_settings TO " + role_);
        // The table that is not the role's sits between the two that are. An alias run that
        // stopped at it would never reach c_mine. Each table has one index, that of its primary
        // key.
        for (const char* table : {"a_mine", "b_theirs", "c_mine"}) {
            db_->exec(std::string("CREATE TABLE ") + table +
                      " (id integer PRIMARY KEY, v integer)");
            db_->exec(std::string("INSERT INTO ") + table +
                      " SELECT g, g FROM generate_series(1, 100) g");
        }
        db_->exec("ALTER TABLE a_mine OWNER TO " + role_);
        db_->exec("ALTER TABLE c_mine OWNER TO " + role_);
        ffserver::ServerConfig config;
        // Adds one alias with its own schema setting, so that the three below differ only in
        // address and schema.
        const auto alias = [&](const char* name, const std::string& address,
                               const std::string& schema) {
            ffserver::AliasEntry entry{name, address};
            entry.settings["schema"] = schema;
            config.aliases.push_back(entry);
        };
        // The only alias that logs in as the limited role; NoSchema uses the default login of the
        // test database.
        alias("Sales", db_->address(role_), "public");
        alias("NoSchema", db_->address(), "nosuch");
        // Built from the test database's name, so that it does not match a database that happens
        // to exist.
        alias("Lost", pg_test::address("nosuch_" + db_->name()), "public");
        const auto file = data_->Root() / "postgres.conf";
        ffserver::saveServerConfig(config, file, ffserver::builtInStorageProviders());
        Configure(EmbeddedConfig(file));
    }
    void TearDown() override {
        WindowTest::TearDown();
        // Must precede DROP ROLE: PostgreSQL refuses to drop a role that still owns objects, and
        // a_mine and c_mine go with the database.
        db_.reset();
        pg_test::execAdmin("DROP ROLE IF EXISTS " + role_);
    }
    std::unique_ptr<pg_test::TestDatabase> db_;
    std::string role_;
};

TEST_F(PostgresFailures, ErrorBoxShowsPostgresReasonBelowTheCodeLine) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, QStringLiteral("NoSchema"));
    // Stops the test before shown_[0] is read from an empty list.
    ASSERT_EQ(shown_.size(), 1u);
    // The first line is the fixed message with its code in hexadecimal and decimal ($220C is
    // 8716); the second names the alias and the cause.
    EXPECT_EQ(shown_[0].text, QStringLiteral("FlashFiler: ThingsToCome: Unknown alias. "
                                             "[$220C/8716].\nalias NoSchema: the database has no "
                                             "schema \"nosuch\""));
    EXPECT_FALSE(w.ComboBoxTable->isEnabled()) << "no empty table list for a wrong schema";

    Choose(w.ComboBoxAlias, QStringLiteral("Lost"));
    // The boxes add up over the test, so the second failure is at index 1.
    ASSERT_EQ(shown_.size(), 2u);
    const QStringList lines = shown_[1].text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << shown_[1].text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("FlashFiler: ThingsToCome: Cannot locate or connect to "
                                       "network server. [$2217/8727]."));
    // The second line passes on PostgreSQL's own words, which may hold connection details that
    // vary, so only its start and the decisive part are compared.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("alias Lost: PostgreSQL: ")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(
        QString::fromStdString("database \"nosuch_" + db_->name() + "\" does not exist")))
        << lines[1].toStdString();
}

TEST_F(PostgresFailures, AliasRunGoesPastAnotherRolesTableAndSaysWhichAndWhy) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, QStringLiteral("Sales"));
    // The list shows b_theirs too; the missing right matters only when the run tries to maintain
    // it.
    ASSERT_EQ(w.ComboBoxTable->Count(), 3);
    w.CheckBoxPack->SetChecked(true);
    ClearLog();
    w.BitBtnReIndexAlias->click();

    std::vector<std::string> tasks;
    for (const auto& r : Requests())
        if (r.rfind("pack ", 0) == 0 || r.rfind("rebuildIndex ", 0) == 0)
            tasks.push_back(r);
    // The pack of b_theirs is requested and refused, so no rebuild follows for that table, and the
    // run goes on with c_mine. Index 0 and the primary key make two rebuilds for each of the
    // others.
    EXPECT_EQ(tasks,
              (std::vector<std::string>{"pack a_mine", "rebuildIndex a_mine 0",
                                        "rebuildIndex a_mine 1", "pack b_theirs", "pack c_mine",
                                        "rebuildIndex c_mine 0", "rebuildIndex c_mine 1"}));
    // The bar counts tables, and the skipped one takes its step as well.
    EXPECT_EQ(w.ProgressGaugeAlias->Max(), 3);
    EXPECT_EQ(w.ProgressGaugeAlias->Position(), 3) << "the alias bar reaches its end";
    EXPECT_EQ(w.ProgressGaugeTable->Position(), w.ProgressGaugeTable->Max());
    EXPECT_EQ(w.ComboBoxTable->currentText(), QStringLiteral("c_mine"));
    EXPECT_TRUE(w.Enabled());
    // The run reports once at its end, not with a box at the failing table.
    ASSERT_EQ(shown_.size(), 1u);
    // The role name is known only at run time. The owner "postgres" is the login that created the
    // tables, so the test relies on the cluster's superuser having that name.
    EXPECT_EQ(shown_[0].text.toStdString(),
              "The alias run skipped 1 table that the server may not change or cannot pack "
              "online; every other table was done.\nalias Sales, table b_theirs: owned by role "
              "\"postgres\"; role \"" +
                  role_ +
                  "\" is neither that role, a member of it, nor a superuser, so it may not "
                  "maintain the table");
}

// Alias "Sales" says `alias-pack = online`: "Pack table" packs with pg_repack, the window
// needing nothing new.
class PostgresOnlineRun : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        db_ = std::make_unique<pg_test::TestDatabase>();
        ffserver::DemoOptions demo;
        demo.tables = 1;
        demo.rows = 100000;
        ffserver::writeDemoDatabase(db_->address(), "public", demo);
        // pg_repack keys its log on a primary key; the demo table has none of its own.
        const std::string key = db_->scalar("SELECT attname FROM pg_attribute WHERE attrelid = "
                                            "'\"Orders\"'::regclass AND attnum = 1");
        // The key goes on the first column, whose name was read from the catalogue, and adds an
        // index to the table's four. Together with index 0, six are rebuilt in an alias run.
        db_->exec("ALTER TABLE \"Orders\" ADD PRIMARY KEY (\"" + key + "\")");
        // An extension is installed per database, so each new test database needs it.
        db_->exec("CREATE EXTENSION pg_repack");
        ffserver::ServerConfig config;
        ffserver::AliasEntry sales{"Sales", db_->address()};
        // This setting alone makes the server pack online; the tests use the window just as for an
        // offline pack.
        sales.settings["pack"] = "online";
        config.aliases = {sales};
        const auto file = data_->Root() / "postgres.conf";
        ffserver::saveServerConfig(config, file, ffserver::builtInStorageProviders());
        Configure(EmbeddedConfig(file));
    }
    void TearDown() override {
        WindowTest::TearDown();
        db_.reset();
    }
    std::unique_ptr<pg_test::TestDatabase> db_;
};

TEST_F(PostgresOnlineRun, PackTableOnAnOnlineAliasPacksWithPgRepackAndLeavesNothingBehind) {
    const std::string rows = db_->scalar("SELECT count(*) FROM \"Orders\"");
    // The oid identifies the table and the filenode its storage on disk. A rewrite that swaps the
    // storage changes the second and keeps the first, and the checks after the run rest on this.
    const std::string oid = db_->scalar("SELECT '\"Orders\"'::regclass::oid");
    const std::string node = db_->scalar("SELECT pg_relation_filenode('\"Orders\"')");

    TFrmPXMain& w = MakeWindow();
    ChooseTable("Sales", "Orders");
    w.CheckBoxPack->SetChecked(true);
    QSignalSpy packed(w.ProgressBarPacked, &QProgressBar::valueChanged);
    ClearLog();
    w.BitBtnReIndexTable->click();

    EXPECT_TRUE(shown_.empty()) << (shown_.empty() ? "" : shown_[0].text.toStdString());
    std::vector<std::string> tasks;
    for (const auto& r : Requests())
        if (r.rfind("pack ", 0) == 0)
            tasks.push_back(r);
    EXPECT_EQ(tasks, std::vector<std::string>{"pack Orders"});
    EXPECT_EQ(w.ProgressBarPacked->Position(), 100);
    EXPECT_GE(packed.count(), 2);
    EXPECT_TRUE(w.Enabled());

    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"Orders\""), rows);
    EXPECT_EQ(db_->scalar("SELECT '\"Orders\"'::regclass::oid"), oid) << "the same table";
    EXPECT_NE(db_->scalar("SELECT pg_relation_filenode('\"Orders\"')"), node) << "rewritten";
    // Looks at the indexes of the whole database, not only at those of "Orders".
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_index WHERE NOT indisvalid"), "0");
    // While it works, pg_repack records changes to the table through this trigger; one left behind
    // would burden every later write.
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), "0");
    // Only ordinary tables (relkind 'r') count, such as a leftover log or copy; views in the
    // repack schema do not matter.
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n "
                          "ON n.oid = c.relnamespace WHERE n.nspname = 'repack' "
                          "AND c.relkind = 'r'"),
              "0");
}

// A table pg_repack cannot pack (no key, as pgbench_history has none) is skipped by the alias
// run on an online alias, which packs and rebuilds the rest and says at the end which table
// it skipped, why and what to run instead.
TEST_F(PostgresOnlineRun, AliasRunSkipsATableThatCannotBePackedOnlineAndDoesTheRest) {
    // Has neither a primary key nor an index, so pg_repack has nothing to key its log on.
    db_->exec("CREATE TABLE history (tid int, delta int)");
    db_->exec("INSERT INTO history SELECT g, 1 FROM generate_series(1, 100) g");
    const std::string node = db_->scalar("SELECT pg_relation_filenode('\"Orders\"')");

    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, QStringLiteral("Sales"));
    ASSERT_EQ(w.ComboBoxTable->Count(), 2);
    w.CheckBoxPack->SetChecked(true);
    ClearLog();
    w.BitBtnReIndexAlias->click();

    std::vector<std::string> packs;
    int rebuilds = 0;
    for (const auto& r : Requests()) {
        if (r.rfind("pack ", 0) == 0)
            packs.push_back(r);
        // Adds 1 for each match, as the comparison yields a bool. Only "Orders" is counted.
        rebuilds += r.rfind("rebuildIndex Orders ", 0) == 0;
    }
    // Compared as sets, because the place of "history" beside the capitalised "Orders" depends on
    // the sort order.
    EXPECT_EQ(std::set<std::string>(packs.begin(), packs.end()),
              (std::set<std::string>{"pack Orders", "pack history"}));
    EXPECT_EQ(rebuilds, 6) << "the packed table's indexes are rebuilt too: 0, the key, the four";
    EXPECT_EQ(w.ProgressGaugeAlias->Position(), 2) << "the alias bar reaches its end";
    EXPECT_TRUE(w.Enabled());
    // A new filenode shows that "Orders" was really packed, whichever side of the skipped table it
    // came on.
    EXPECT_NE(db_->scalar("SELECT pg_relation_filenode('\"Orders\"')"), node);
    ASSERT_EQ(shown_.size(), 1u);
    const std::string text = shown_[0].text.toStdString();
    EXPECT_EQ(text.rfind("The alias run skipped 1 table that the server may not change or cannot "
                         "pack online; every other table was done.\n",
                         0),
              0u)
        << text;
    // Only the decisive parts of the reason are checked, so its remaining wording may change
    // without breaking the test.
    for (const char* part : {"table history", "has no primary key", "pack it offline instead"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

} // namespace
} // namespace console_test
