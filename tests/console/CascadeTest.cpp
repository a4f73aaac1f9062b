// The selection cascade against a real engine: start-up, the five states, every failure the
// engine can be made to give for real, and the lists' orders.
#include "ff/ClientDialogs.h"
#include "ff/Defaults.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/TffSession.h"
#include "ff/TffTable.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/console/ConsoleFixture.h"

#include <QAbstractItemView>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace console_test {
namespace {

// Drives the main window through its alias, table and index lists and checks what the lists hold,
// which controls are enabled, what the database and table components keep, and which errors
// appeared. The client configuration must be in place before MakeWindow, because making the window
// already asks for the aliases. Choices then go through the fixture's Choose and ChooseTable, in
// the order alias, table, index, since a choice in one list fills the next. Items and Enabled read
// the window back, shown_ holds the recorded errors, and Requests gives the calls sent over
// embedded connections.
QStringList Items(framework::TComboBox* list) {
    return list->Items();
}

// The enabled flags of the three lists and three buttons, in the state table's column order.
std::vector<bool> Enabled(const TFrmPXMain& w) {
    // Lists come first, from alias to index, then buttons from index to alias. So {true, true,
    // false, false, false, true} means that an alias with tables is chosen: the table list is
    // usable and only the alias rebuild is offered.
    return {w.ComboBoxAlias->isEnabled(),      w.ComboBoxTable->isEnabled(),
            w.ComboBoxIndex->isEnabled(),      w.BitBtnReIndexIt->isEnabled(),
            w.BitBtnReIndexTable->isEnabled(), w.BitBtnReIndexAlias->isEnabled()};
}

const QStringList kDemoTables = {"AuditLog", "Customers", "Invoices", "Orders"};
// A position here is also the index number: 0 is the sequential access index and 1 to 4 are the
// table's own. ChooseTable("Demo", "Orders", 4) therefore picks Orders_Reference.
const QStringList kOrdersIndexes = {"Sequential Access Index", "Orders_CustomerNo",
                                    "Orders_OrderDate", "Orders_Index3", "Orders_Reference"};

// A TCP port on 127.0.0.1 on which nothing listens.
std::uint16_t UnusedTcpPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, which makes bind pick a free port; getsockname
    // then reads back which one it was. The socket never listens, and once it is closed a
    // connection to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

using Cascade = WindowTest;

// The fixture configures five aliases, Demo, Empty, DEMO, Ro and Broken, and four remain. Broken
// is listed although it cannot be opened, so listing does not depend on an alias's directory being
// usable.
TEST_F(Cascade, CreationStepListsAliasesOnceEachInServerOrder) {
    TFrmPXMain& w = MakeWindow();
    // "DEMO" differs from "Demo" only in case (and names the same directory): only the first
    // is listed.
    EXPECT_EQ(Items(w.ComboBoxAlias), (QStringList{"Demo", "Empty", "Ro", "Broken"}));
    EXPECT_EQ(w.ComboBoxAlias->ItemIndex(), -1);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(w.CheckBoxPack->isEnabled());
    EXPECT_FALSE(w.ffDatabase->Active());
    EXPECT_EQ(w.ffDatabase->AliasName(), "");
    EXPECT_EQ(w.ffDatabase->DatabaseName(), "ThingsToCome");
    // The table refers to its database by name, so this must equal the name ffDatabase carries;
    // the alias can then change without touching the table's link.
    EXPECT_EQ(w.ffTable->DatabaseName(), "ThingsToCome");
    EXPECT_EQ(w.ffTable->SessionName(), "[automatic]");
    EXPECT_EQ(w.ffTable->Timeout(), 10000);
    EXPECT_EQ(w.ffTable->TableName(), "");
    // The listing closed the client again, as it had been closed before.
    EXPECT_FALSE(ff::AutomaticClient().Active());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, ServerWithoutAliasesLeavesEverythingDisabledWithoutMessage) {
    ffserver::ServerConfig none;
    ffserver::saveServerConfig(none, data_->Root() / "none.conf",
                               ffserver::builtInStorageProviders());
    // The window asks for aliases as it is made, so the client has to point at the alias-free
    // configuration before MakeWindow.
    Configure(EmbeddedConfig(data_->Root() / "none.conf"));
    TFrmPXMain& w = MakeWindow();
    EXPECT_EQ(w.ComboBoxAlias->Count(), 0);
    // A server that answers with no aliases disables the alias list too. That differs from an
    // unreachable server, where the list stays enabled so that opening it can try again.
    EXPECT_EQ(Enabled(w), (std::vector<bool>(6, false)));
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, RefusedAliasRequestLeavesAliasListEmptyWithoutMessage) {
    testing_support::FaultSwitches faults;
    faults.failListAliasesCode = wire::kAccessDenied;
    // The fault must be set before the window exists, because the only alias request this test
    // provokes comes from its creation.
    SetFaults(faults);
    TFrmPXMain& w = MakeWindow();
    EXPECT_EQ(w.ComboBoxAlias->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>(6, false)));
    EXPECT_TRUE(w.CheckBoxPack->isEnabled());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, NoServerReachableShowsErrorDuringCreationAndWindowStillShows) {
    Configure(TcpConfig(UnusedTcpPort()));
    TFrmPXMain& w = MakeWindow();
    // Asserted rather than expected: the lines below index shown_[0], which must not be read when
    // nothing was recorded.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].caption, QStringLiteral("Corvane"));
    EXPECT_TRUE(shown_[0].text.contains("Cannot locate or connect to network server."))
        << shown_[0].text.toStdString();
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.ComboBoxAlias->Count(), 0);
    // The empty alias list stays usable: opening it tries the server again.
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(w.CheckBoxPack->isEnabled());
    // Emptied so that the error from opening the list is counted by itself; otherwise the one from
    // creation would still be in front of it.
    shown_.clear();
    w.ComboBoxAlias->showPopup();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains("Cannot locate or connect to network server."));
    EXPECT_FALSE(w.ComboBoxAlias->view()->isVisible())
        << "an empty list dropped down after the error";
    EXPECT_TRUE(w.ComboBoxAlias->isEnabled());
}

// A logon cancelled while the window is made leaves no dead window: opening the alias list
// asks for the logon again and lists the aliases.
TEST_F(Cascade, LogonCancelledAtStartUpIsAskedAgainWhenTheAliasListOpens) {
    // The user is added to the configuration file by a separate process that must finish before
    // the server starts on that file. The password goes in through standard input, and closing the
    // write channel gives the command its end of input.
    QProcess addUser;
    addUser.start(QStringLiteral(FFSERVER_BINARY),
                  {QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("alice"),
                   QStringLiteral("--config"),
                   QString::fromStdString(data_->ServerConfigFile().string())});
    addUser.write("correct horse\n");
    addUser.closeWriteChannel();
    ASSERT_TRUE(addUser.waitForFinished(30000));
    ASSERT_EQ(addUser.exitCode(), 0) << addUser.readAllStandardError().toStdString();
    ServerProcess server(data_->ServerConfigFile(), data_->Root() / "server.log");
    ff::ClientConfig config = TcpConfig(server.port());
    config.userName = "alice";
    Configure(config);
    int asked = 0;
    bool cancel = true;
    // Returning false cancels the logon, returning true sends the password filled in here. The
    // counter shows how often the client asked, and the cancel flag lets one callback serve both
    // halves of the test.
    ff::SetLogonCallback([&](const std::string&, int, std::string&, std::string& password) {
        ++asked;
        if (cancel)
            return false;
        password = "correct horse";
        return true;
    });
    // The callback holds references to asked and cancel, so it must not outlive them. Restore is
    // declared after both and so is destroyed first, and its destructor also runs when a failed
    // ASSERT leaves the test early.
    struct Restore {
        ~Restore() { ff::SetLogonCallback({}); }
    } restore;

    TFrmPXMain& w = MakeWindow();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains("Logon cancelled")) << shown_[0].text.toStdString();
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_EQ(asked, 1);

    cancel = false;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.ComboBoxAlias->showPopup();
    // The second request comes from opening the empty list: one at creation plus one here makes 2.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Items(w.ComboBoxAlias), (QStringList{"Demo", "Empty", "Ro", "Broken"}));
    EXPECT_TRUE(w.ComboBoxAlias->view()->isVisible());
    w.ComboBoxAlias->hidePopup();
    // Opening a list that holds its aliases asks nothing more.
    w.ComboBoxAlias->showPopup();
    w.ComboBoxAlias->hidePopup();
    EXPECT_EQ(asked, 2);
    ChooseTable("Demo", "Orders");
    EXPECT_EQ(Items(w.ComboBoxIndex), kOrdersIndexes);
    // Still only the cancelled logon from creation; the retry and the choices after it added no
    // error.
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(Cascade, EachStepLeadsToItsStateAndLeavesPackAndBarsAlone) {
    TFrmPXMain& w = MakeWindow();
    // Values that differ from one another are put into the bars and the pack box before any
    // choice. The checks at the end of the test read them back, so a step that reset one of them
    // would show.
    w.ProgressGaugeIndex->SetPosition(40);
    w.ProgressBarPacked->SetPosition(30);
    w.ProgressGaugeTable->SetMax(7);
    w.ProgressGaugeTable->SetPosition(5);
    w.ProgressGaugeAlias->SetPosition(20);
    w.CheckBoxPack->SetChecked(true);

    // Alias chosen: its tables listed, none chosen; only "Rebuild alias" enabled.
    Choose(w.ComboBoxAlias, "Demo");
    EXPECT_EQ(Items(w.ComboBoxTable), kDemoTables);
    EXPECT_EQ(w.ComboBoxTable->ItemIndex(), -1);
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    // The alias button is enabled as soon as tables are listed, while the table and index buttons
    // still wait for their own choices.
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, false, false, false, true}));
    EXPECT_TRUE(w.ffDatabase->Active());
    EXPECT_EQ(w.ffDatabase->AliasName(), "Demo");
    EXPECT_EQ(w.ffTable->TableName(), "");

    // Table chosen: its indexes in number order, none chosen; "Rebuild table" enabled.
    Choose(w.ComboBoxTable, "Orders");
    EXPECT_EQ(Items(w.ComboBoxIndex), kOrdersIndexes);
    EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), -1);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true}));
    EXPECT_EQ(w.ffTable->TableName(), "Orders");
    // Listing the indexes must not leave the table open: its name is set, yet it stays inactive.
    EXPECT_FALSE(w.ffTable->Active());

    // Index chosen: "Rebuild selected index" enabled.
    Choose(w.ComboBoxIndex, 2);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, true, true, true}));

    // Another table: the index list is refilled with nothing chosen.
    Choose(w.ComboBoxTable, "Invoices");
    EXPECT_EQ(Items(w.ComboBoxIndex),
              (QStringList{"Sequential Access Index", "Invoices_OrderNo", "Invoices_Index2"}));
    EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), -1);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true}));

    // The same alias again: no comparison with the previous choice, the step runs in full.
    ClearLog();
    Choose(w.ComboBoxAlias, "Demo");
    // The leading closeDatabase ends the database left open by the first choice of Demo, and the
    // next request opens it anew. The second openDatabase and the last closeDatabase enclose
    // listTables. An early return for an unchanged alias would leave this log empty.
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"closeDatabase", "openDatabase Demo", "listAliases",
                                        "openDatabase Demo", "listTables Demo", "closeDatabase"}));
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, false, false, false, true}));
    EXPECT_EQ(w.ffTable->TableName(), "");

    EXPECT_EQ(w.ProgressGaugeIndex->Position(), 40);
    EXPECT_EQ(w.ProgressBarPacked->Position(), 30);
    EXPECT_EQ(w.ProgressGaugeTable->Max(), 7);
    EXPECT_EQ(w.ProgressGaugeTable->Position(), 5);
    EXPECT_EQ(w.ProgressGaugeAlias->Position(), 20);
    EXPECT_TRUE(w.CheckBoxPack->Checked());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, AliasWithoutTablesKeepsTableListAndAliasButtonDisabled) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Empty");
    EXPECT_EQ(w.ComboBoxTable->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    // The database did open; it is the missing tables, not a failure, that keep the other controls
    // disabled. The enabled flags alone cannot tell this case from a failed opening, so the test
    // also checks Active and shown_.
    EXPECT_TRUE(w.ffDatabase->Active());
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, OpeningAliasFailsLeavesDatabaseClosedWithAliasStored) {
    TFrmPXMain& w = MakeWindow();
    // Demo and Orders are chosen first so that both lower lists have entries; finding them empty
    // later proves that the failed step cleared them.
    Choose(w.ComboBoxAlias, "Demo");
    Choose(w.ComboBoxTable, "Orders");
    Choose(w.ComboBoxAlias, "Broken");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.startsWith("FlashFiler: ")) << shown_[0].text.toStdString();
    // The code's line, then on what and why.
    const QStringList lines = shown_[0].text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << shown_[0].text.toStdString();
    // The error code ends the first line, hexadecimal before the slash and decimal after it, as in
    // [$221A/8730]. Only the decimal part is matched here.
    EXPECT_TRUE(lines[0].endsWith("/8720].")) << shown_[0].text.toStdString();
    EXPECT_TRUE(lines[1].startsWith("alias Broken: directory ")) << shown_[0].text.toStdString();
    EXPECT_EQ(w.ComboBoxAlias->currentText(), QStringLiteral("Broken"));
    EXPECT_EQ(w.ComboBoxTable->Count(), 0);
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_FALSE(w.ffDatabase->Active());
    // The alias name is stored even though opening failed, so it agrees with the text the list
    // still shows.
    EXPECT_EQ(w.ffDatabase->AliasName(), "Broken");

    // Choosing again runs the step anew.
    Choose(w.ComboBoxAlias, "Demo");
    EXPECT_EQ(Items(w.ComboBoxTable), kDemoTables);
}

TEST_F(Cascade, TableListingFailsLeavesTableListEmptyAndDatabaseOpen) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Demo");
    Choose(w.ComboBoxTable, "Orders");
    Choose(w.ComboBoxIndex, 1);
    testing_support::FaultSwitches faults;
    faults.failListTablesCode = wire::kAccessDenied;
    // Set only after Demo has been listed, so that the fault hits the listing for Empty. Opening
    // that alias still works, which is why the database ends up active with its new alias name.
    SetFaults(faults);

    Choose(w.ComboBoxAlias, "Empty");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains("Access denied. [$221A/8730]"))
        << shown_[0].text.toStdString();
    EXPECT_EQ(w.ComboBoxAlias->currentText(), QStringLiteral("Empty"));
    EXPECT_EQ(w.ComboBoxTable->Count(), 0);
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(w.ffDatabase->Active());
    EXPECT_EQ(w.ffDatabase->AliasName(), "Empty");
}

TEST_F(Cascade, IndexListingFailsForVanishedTable) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Demo");
    Choose(w.ComboBoxTable, "Orders");
    // The file goes after the tables were listed, so "Invoices" can still be chosen and the
    // failure comes from the index step, not from the table list.
    std::filesystem::remove(data_->TableFile("Demo", "Invoices"));
    Choose(w.ComboBoxTable, "Invoices");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains("Invoices")) << shown_[0].text.toStdString();
    EXPECT_EQ(w.ComboBoxTable->currentText(), QStringLiteral("Invoices"));
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    // The state falls back to that of a chosen alias without a chosen table: the table list and
    // the alias button stay usable, while everything that needs indexes is disabled.
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, false, false, false, true}));
    EXPECT_EQ(w.ffTable->TableName(), "Invoices");
    EXPECT_FALSE(w.ffTable->Active());
}

TEST_F(Cascade, IndexListingFailsWhileAnotherClientHoldsTableExclusively) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Demo");

    // Another client of the same server opens Orders exclusively.
    ff::TffClient otherClient("Other");
    // The parts are tied together by name: the session names the client "Other", and the database
    // and table name "OtherSession". This keeps the holder's connection apart from the window's
    // own. The objects are destroyed in reverse order, the table first and the client last.
    ff::TffSession otherSession("OtherSession", "Other");
    ff::TffDatabase otherDatabase;
    otherDatabase.SetDatabaseName("Holder");
    otherDatabase.SetSessionName("OtherSession");
    otherDatabase.SetAliasName("Demo");
    ff::TffTable held;
    held.SetDatabaseName("Holder");
    held.SetSessionName("OtherSession");
    held.SetTableName("Orders");
    held.SetExclusive(true);
    held.Open();

    // Lowered from the 10000 that the table has after creation, so that the refused open fails
    // soon instead of making the test wait.
    w.ffTable->SetTimeout(200);
    Choose(w.ComboBoxTable, "Orders");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].text.contains("Orders")) << shown_[0].text.toStdString();
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, false, false, false, true}));
    EXPECT_EQ(w.ffTable->TableName(), "Orders");

    // Once the other client lets go, choosing the table again lists its indexes.
    held.Close();
    Choose(w.ComboBoxTable, "Orders");
    EXPECT_EQ(Items(w.ComboBoxIndex), kOrdersIndexes);
    // The one error is from the refused attempt; the successful choice added none.
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(Cascade, ReadOnlyTableIsListedLikeAnyOther) {
    TFrmPXMain& w = MakeWindow();
    // The fixture made this alias's Orders file read-only. Listing indexes only has to read it, so
    // the result is the same as for a writable table.
    Choose(w.ComboBoxAlias, "Ro");
    Choose(w.ComboBoxTable, "Orders");
    EXPECT_EQ(Items(w.ComboBoxIndex), kOrdersIndexes);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(Cascade, TableClickFromCodeWithoutSelectionAsksNothing) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders", 1);
    // Selecting by code raises no event and changes nothing else.
    w.ComboBoxTable->SetItemIndex(-1);
    EXPECT_EQ(w.ffTable->TableName(), "Orders");
    // The list still holds the sequential access index and the four of Orders, because the handler
    // has not run yet.
    EXPECT_EQ(w.ComboBoxIndex->Count(), 5);
    ClearLog();
    w.ComboBoxTableClick(w.ComboBoxTable);
    // Status queries are included here, so an empty log means that no request at all was sent over
    // the embedded connections.
    EXPECT_TRUE(Requests(true).empty());
    EXPECT_EQ(w.ffTable->TableName(), "");
    // The definitions read for Orders must go along with the table name, or the table would keep
    // describing a table that is no longer chosen.
    EXPECT_EQ(w.ffTable->IndexDefs().Count(), 0u);
    EXPECT_EQ(w.ffTable->FieldDefs().Count(), 0u);
    EXPECT_EQ(w.ComboBoxIndex->Count(), 0);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, false, false, false, true}));

    // Called from code with a selection, it does what a user's choice does.
    w.ComboBoxTable->SetItemIndex(w.ComboBoxTable->findText("Customers"));
    w.ComboBoxTableClick(w.ComboBoxTable);
    EXPECT_EQ(w.ffTable->TableName(), "Customers");
    // Customers has three indexes of its own, and the sequential access index makes four.
    EXPECT_EQ(w.ComboBoxIndex->Count(), 4);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true}));
}

TEST_F(Cascade, ArrowKeysRunAliasStepForEveryEntryPassed) {
    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ClearLog();
    // Nothing is selected at first, so three presses move from -1 through 0 and 1 to 2, which are
    // Demo, Empty and Ro. Each stop runs the whole alias step, as the three listTables requests
    // below show.
    QTest::keyClick(w.ComboBoxAlias, Qt::Key_Down);
    QTest::keyClick(w.ComboBoxAlias, Qt::Key_Down);
    QTest::keyClick(w.ComboBoxAlias, Qt::Key_Down);
    std::vector<std::string> opened;
    for (const std::string& r : Requests())
        if (r.rfind("listTables", 0) == 0)
            opened.push_back(r);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"listTables Demo", "listTables Empty", "listTables Ro"}));
    EXPECT_EQ(w.ffDatabase->AliasName(), "Ro");
    EXPECT_EQ(Items(w.ComboBoxTable), QStringList{"Orders"});
}

TEST_F(Cascade, WorksOverTcpAgainstRealServer) {
    ServerProcess server(data_->ServerConfigFile(), data_->Root() / "server.log");
    Configure(TcpConfig(server.port()));
    TFrmPXMain& w = MakeWindow();
    EXPECT_EQ(Items(w.ComboBoxAlias), (QStringList{"Demo", "Empty", "Ro", "Broken"}));
    ChooseTable("Demo", "Orders", 4);
    EXPECT_EQ(Items(w.ComboBoxIndex), kOrdersIndexes);
    // Index 4 is the last entry for Orders, and with alias, table and index all chosen, the six
    // controls are enabled together.
    EXPECT_EQ(Enabled(w), (std::vector<bool>(6, true)));
    Choose(w.ComboBoxAlias, "Broken");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_FALSE(w.ffDatabase->Active());
}

} // namespace
} // namespace console_test

namespace console_test {
namespace {

// SQLite lets a table file carry an index named "". The listing leaves unnamed indexes out,
// which would shift every later position away from its index number; the list keeps them
// under a stand-in name instead, so that a position still names the right index.
TEST_F(Cascade, UnnamedIndexKeepsPositionsEqualToIndexNumbers) {
    sqlite3* db = nullptr;
    // TableFile turns "DEMO" into the "upper" directory, so the file changed here is not the one
    // behind "Demo". It is changed before the window is made and closed again before the client is
    // pointed at it.
    ASSERT_EQ(sqlite3_open(data_->TableFile("DEMO", "Orders").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX \"\" ON data(Status)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A named index after the unnamed one makes a shift visible: it has number 6, but would move
    // to position 5 if the unnamed one were dropped.
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE INDEX \"Orders_Last\" ON data(Amount)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    ffserver::ServerConfig config;
    // Reach the table through its own alias: "DEMO" is hidden behind "Demo" in the list.
    config.aliases = {{"Upper", data_->Root() / "upper"}};
    ffserver::saveServerConfig(config, data_->Root() / "upper.conf",
                               ffserver::builtInStorageProviders());
    Configure(EmbeddedConfig(data_->Root() / "upper.conf"));
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Upper", "Orders");
    QStringList expected = kOrdersIndexes;
    expected << "(unnamed index 5)"
             << "Orders_Last";
    EXPECT_EQ(Items(w.ComboBoxIndex), expected);
    EXPECT_TRUE(shown_.empty());
}

} // namespace
} // namespace console_test
