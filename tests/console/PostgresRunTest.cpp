// A table run with "Pack table" on a PostgreSQL alias, from the window down to the database.
#include "ffserver/DemoAlias.h"
#include "ffserver/ServerConfig.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/postgres/PgCluster.h"

#include <QSignalSpy>

namespace console_test {
namespace {

class PostgresRun : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        db_ = std::make_unique<pg_test::TestDatabase>();
        ffserver::DemoOptions demo;
        demo.tables = 1;
        demo.rows = 200000; // large enough that the pack is seen running
        ffserver::writeDemoDatabase(db_->address(), "public", demo);
        ffserver::ServerConfig config;
        ffserver::AliasEntry sales;
        sales.name = "Sales";
        sales.database = db_->address();
        config.aliases = {{"Demo", data_->DemoDir()}, sales};
        const auto file = data_->Root() / "postgres.conf";
        ffserver::saveServerConfig(config, file);
        Configure(EmbeddedConfig(file));
    }
    void TearDown() override {
        WindowTest::TearDown();
        db_.reset();
    }
    std::unique_ptr<pg_test::TestDatabase> db_;
};

TEST_F(PostgresRun, TableRunWithPackMovesEveryBarAndLeavesTheTableSmallerAndValid) {
    const std::string rows = db_->scalar("SELECT count(*) FROM \"Orders\"");
    const auto size = [&] {
        return std::stoll(db_->scalar("SELECT pg_total_relation_size('\"Orders\"')"));
    };
    const auto sizeBefore = size();

    TFrmPXMain& w = MakeWindow();
    ChooseTable("Sales", "Orders");
    EXPECT_EQ(w.ComboBoxIndex->Count(), 5); // index 0 and the table's four
    w.CheckBoxPack->SetChecked(true);
    QSignalSpy packed(w.ProgressBarPacked, &QProgressBar::valueChanged);
    QSignalSpy index(w.ProgressGaugeIndex, &QProgressBar::valueChanged);
    ClearLog();
    w.BitBtnReIndexTable->click();

    EXPECT_TRUE(shown_.empty()) << (shown_.empty() ? "" : shown_[0].text.toStdString());
    std::vector<std::string> tasks;
    for (const auto& r : Requests())
        if (r.rfind("pack ", 0) == 0 || r.rfind("rebuildIndex ", 0) == 0)
            tasks.push_back(r);
    EXPECT_EQ(tasks, (std::vector<std::string>{"pack Orders", "rebuildIndex Orders 0",
                                               "rebuildIndex Orders 1", "rebuildIndex Orders 2",
                                               "rebuildIndex Orders 3", "rebuildIndex Orders 4"}));
    // A finished pack shows a full bar.
    EXPECT_EQ(w.ProgressBarPacked->Position(), 100);
    EXPECT_EQ(w.ProgressGaugeIndex->Position(), 100);
    EXPECT_EQ(w.ProgressGaugeTable->Position(), w.ProgressGaugeTable->Max());
    EXPECT_EQ(w.ProgressGaugeTable->Max(), 6);
    EXPECT_EQ(w.ProgressGaugeAlias->Position(), 0) << "a table run leaves the alias bar";
    EXPECT_GE(packed.count(), 2);
    EXPECT_GE(index.count(), 5);
    EXPECT_TRUE(w.Enabled());

    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"Orders\""), rows);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                          "WHERE c.relname = 'Orders' AND NOT i.indisvalid"),
              "0");
    EXPECT_LT(size(), sizeBefore);
}

} // namespace
} // namespace console_test
