// The rebuild runs against a real engine: the requests they send and in which order, the bars
// at the end, the window's state during and after, and the failures the engine's test
// switches cause.
#include "ff/Defaults.h"
#include "ff/TffSession.h"
#include "ffserver/engine/Engine.h"
#include "framework/TApplication.h"
#include "tests/console/ConsoleFixture.h"
#include "wire/ResultCodes.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <sqlite3.h>

namespace console_test {
namespace {

// Max and Position of the four bars, in the order Index, Packed, Table, Alias.
struct Bars {
    int indexMax, index, packedMax, packed, tableMax, table, aliasMax, alias;
    bool operator==(const Bars&) const = default;
};

void PrintTo(const Bars& b, std::ostream* out) {
    *out << "Index " << b.index << "/" << b.indexMax << ", Packed " << b.packed << "/"
         << b.packedMax << ", Table " << b.table << "/" << b.tableMax << ", Alias " << b.alias
         << "/" << b.aliasMax;
}

Bars BarsOf(const TFrmPXMain& w) {
    return {w.ProgressGaugeIndex->Max(), w.ProgressGaugeIndex->Position(),
            w.ProgressBarPacked->Max(),  w.ProgressBarPacked->Position(),
            w.ProgressGaugeTable->Max(), w.ProgressGaugeTable->Position(),
            w.ProgressGaugeAlias->Max(), w.ProgressGaugeAlias->Position()};
}

// The enabled flags of the run controls: lists, buttons, check box.
std::vector<bool> Enabled(const TFrmPXMain& w) {
    return {w.ComboBoxAlias->isEnabled(),      w.ComboBoxTable->isEnabled(),
            w.ComboBoxIndex->isEnabled(),      w.BitBtnReIndexIt->isEnabled(),
            w.BitBtnReIndexTable->isEnabled(), w.BitBtnReIndexAlias->isEnabled(),
            w.CheckBoxPack->isEnabled()};
}

// What the window looks like at the run's one message-processing step.
struct DuringRun {
    bool seen = false;
    bool formEnabled = true;
    framework::TCursor cursor = framework::TCursor::Default;
    std::vector<bool> enabled;
};

class RebuildRun : public WindowTest {
protected:
    // Clicks `button` and records the window's state while the run processes messages.
    DuringRun Click(QAbstractButton* button) {
        DuringRun during;
        QTimer::singleShot(0, window_.get(), [&] {
            during.seen = true;
            during.formEnabled = window_->Enabled();
            during.cursor = framework::Application().Cursor();
            during.enabled = Enabled(*window_);
        });
        ClearLog();
        button->click();
        return during;
    }

    // The task requests of the log: "pack T" and "rebuildIndex T i".
    std::vector<std::string> TaskRequests() {
        std::vector<std::string> tasks;
        for (const std::string& r : Requests())
            if (r.rfind("pack ", 0) == 0 || r.rfind("rebuildIndex ", 0) == 0)
                tasks.push_back(r);
        return tasks;
    }

    void ExpectIdleAfterRun() {
        EXPECT_TRUE(window_->Enabled());
        EXPECT_EQ(framework::Application().Cursor(), framework::TCursor::Default);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    // Every table file of the alias passes SQLite's integrity check.
    void ExpectTablesIntact(const std::vector<std::string>& tables) {
        for (const std::string& t : tables) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open_v2(data_->TableFile("Demo", t).c_str(), &db,
                                      SQLITE_OPEN_READONLY, nullptr),
                      SQLITE_OK);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << t;
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
    }

    static std::vector<std::string> Rebuilds(const std::string& table, int n) {
        std::vector<std::string> r;
        for (int i = 0; i < n; ++i)
            r.push_back("rebuildIndex " + table + " " + std::to_string(i));
        return r;
    }
};

TEST_F(RebuildRun, IndexRunRebuildsSelectedIndexAndNeverPacks) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders", 3);
    w.CheckBoxPack->SetChecked(true);
    w.ProgressBarPacked->SetPosition(33);
    w.ProgressGaugeTable->SetPosition(9);
    w.ProgressGaugeAlias->SetPosition(8);

    const DuringRun during = Click(w.BitBtnReIndexIt);
    ASSERT_TRUE(during.seen);
    EXPECT_FALSE(during.formEnabled);
    EXPECT_EQ(during.cursor, framework::TCursor::HourGlass);
    EXPECT_EQ(during.enabled, std::vector<bool>(7, false));

    EXPECT_EQ(TaskRequests(), std::vector<std::string>{"rebuildIndex Orders 3"});
    EXPECT_EQ(BarsOf(w), (Bars{100, 100, 100, 33, 100, 0, 100, 0}));
    EXPECT_EQ(Enabled(w), std::vector<bool>(7, true));
    ExpectIdleAfterRun();
    EXPECT_TRUE(shown_.empty());
    ExpectTablesIntact({"Orders"});
}

TEST_F(RebuildRun, TableRunPacksThenRebuildsEveryIndexInOrder) {
    static const struct {
        bool pack;
        int tableMax;
    } cases[] = {{true, 6}, {false, 5}};
    const auto sizeBefore = std::filesystem::file_size(data_->TableFile("Demo", "Orders"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack ? "with pack" : "without pack");
        window_.reset();
        TFrmPXMain& w = MakeWindow();
        ChooseTable("Demo", "Orders");
        w.CheckBoxPack->SetChecked(c.pack);
        w.ProgressBarPacked->SetMax(50);
        w.ProgressBarPacked->SetPosition(7);

        const DuringRun during = Click(w.BitBtnReIndexTable);
        ASSERT_TRUE(during.seen);
        EXPECT_FALSE(during.formEnabled);
        EXPECT_EQ(during.cursor, framework::TCursor::HourGlass);
        // The list of indexes and "Rebuild selected index" keep their own state.
        EXPECT_EQ(during.enabled,
                  (std::vector<bool>{false, false, true, false, false, false, false}));

        std::vector<std::string> expected = Rebuilds("Orders", 5);
        if (c.pack)
            expected.insert(expected.begin(), "pack Orders");
        EXPECT_EQ(TaskRequests(), expected);
        const Bars bars = BarsOf(w);
        EXPECT_EQ(bars.tableMax, c.tableMax);
        EXPECT_EQ(bars.table, c.tableMax);
        EXPECT_EQ(bars.index, 100);
        EXPECT_EQ(bars.alias, 0);
        if (c.pack) {
            EXPECT_EQ(bars.packedMax, 100);
            EXPECT_EQ(bars.packed, 100) << "a finished pack shows a full bar";
            // A quarter of the fixture's rows are deleted: packing gives their room back.
            EXPECT_LT(std::filesystem::file_size(data_->TableFile("Demo", "Orders")), sizeBefore);
        } else {
            EXPECT_EQ(bars.packedMax, 50);
            EXPECT_EQ(bars.packed, 7);
        }
        EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true, true}));
        ExpectIdleAfterRun();
        EXPECT_TRUE(shown_.empty());
    }
    ExpectTablesIntact({"Orders"});
}

TEST_F(RebuildRun, AliasRunDrivesTableStepForEveryTable) {
    static const struct { bool pack; } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pack ? "with pack" : "without pack");
        window_.reset();
        TFrmPXMain& w = MakeWindow();
        Choose(w.ComboBoxAlias, "Demo");
        w.CheckBoxPack->SetChecked(c.pack);

        const DuringRun during = Click(w.BitBtnReIndexAlias);
        ASSERT_TRUE(during.seen);
        // The table list keeps its state; the others as the table step sets them.
        EXPECT_EQ(during.enabled,
                  (std::vector<bool>{false, true, false, false, false, false, false}));

        // AuditLog has no index of its own: only its sequential access index is rebuilt.
        const std::vector<std::pair<std::string, int>> tables = {
            {"AuditLog", 1}, {"Customers", 4}, {"Invoices", 3}, {"Orders", 5}};
        std::vector<std::string> expected;
        for (const auto& [table, n] : tables) {
            if (c.pack)
                expected.push_back("pack " + table);
            for (const std::string& r : Rebuilds(table, n))
                expected.push_back(r);
        }
        EXPECT_EQ(TaskRequests(), expected);
        const Bars bars = BarsOf(w);
        EXPECT_EQ(bars.aliasMax, 4);
        EXPECT_EQ(bars.alias, 4);
        EXPECT_EQ(bars.tableMax, c.pack ? 6 : 5);
        EXPECT_EQ(bars.table, bars.tableMax);
        EXPECT_EQ(bars.index, 100);

        // The lists show the last table and its indexes, none chosen.
        EXPECT_EQ(w.ComboBoxTable->currentText(), QStringLiteral("Orders"));
        EXPECT_EQ(w.ComboBoxIndex->Count(), 5);
        EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), -1);
        EXPECT_EQ(w.ffTable->TableName(), "Orders");
        EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true, true}));
        ExpectIdleAfterRun();
        EXPECT_TRUE(shown_.empty());
    }
    ExpectTablesIntact({"AuditLog", "Customers", "Invoices", "Orders"});
}

TEST_F(RebuildRun, TableWithoutOwnIndexesInAliasRun) {
    // "AuditLog" alone: with pack it is packed and its table bar has Max 2 (pack + index 0).
    TFrmPXMain& w = MakeWindow();
    std::filesystem::remove(data_->TableFile("Demo", "Customers"));
    std::filesystem::remove(data_->TableFile("Demo", "Invoices"));
    std::filesystem::remove(data_->TableFile("Demo", "Orders"));
    Choose(w.ComboBoxAlias, "Demo");
    ASSERT_EQ(w.ComboBoxTable->Items(), QStringList{"AuditLog"});
    w.CheckBoxPack->SetChecked(true);
    Click(w.BitBtnReIndexAlias);
    EXPECT_EQ(TaskRequests(),
              (std::vector<std::string>{"pack AuditLog", "rebuildIndex AuditLog 0"}));
    EXPECT_EQ(BarsOf(w).tableMax, 2);
    EXPECT_EQ(BarsOf(w).table, 2);
    EXPECT_EQ(BarsOf(w).alias, 1);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(RebuildRun, FailureAtThirdIndexStopsRunAndRestoresWindow) {
    // The third task either fails to start, or starts and then fails its status query
    // (tasks finish before their first query, so that query is the third of the run).
    static const struct {
        const char* where;
        testing_support::FaultSwitches faults;
    } cases[] = {
        {"start request", {0, 0, 3, wire::kTaskFailed, 0, false}},
        {"status query", {3, wire::kObjectNotFound, 0, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        window_.reset();
        TFrmPXMain& w = MakeWindow();
        ChooseTable("Demo", "Orders");
        SetFaults(c.faults);
        Click(w.BitBtnReIndexTable);
        SetFaults({});

        EXPECT_EQ(TaskRequests(), Rebuilds("Orders", 3));
        ASSERT_EQ(shown_.size(), 1u);
        const QString code = c.faults.failStartRequestNumber ? "[$2214/8724]." : "[$2208/8712].";
        EXPECT_TRUE(shown_[0].text.endsWith(code)) << shown_[0].text.toStdString();
        EXPECT_TRUE(shown_[0].text.startsWith("FlashFiler: ")) << shown_[0].text.toStdString();
        shown_.clear();
        // Two indexes done: the table bar stepped twice and was not filled.
        EXPECT_EQ(BarsOf(w).tableMax, 5);
        EXPECT_EQ(BarsOf(w).table, 2);
        EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true, true}));
        ExpectIdleAfterRun();
    }
}

// Disabling the focused button for the run moves the focus on; after the run it is back on the
// button, so that Enter repeats the run and Tab goes on from there.
TEST_F(RebuildRun, FocusReturnsToTheButtonThatStartedTheRunAndEnterRepeatsIt) {
    TFrmPXMain& w = MakeWindow();
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ChooseTable("Demo", "Orders", 1);
    // The alias run last: it leaves no index chosen, and "Rebuild selected index" disabled.
    for (QPushButton* button : {static_cast<QPushButton*>(w.BitBtnReIndexIt),
                                static_cast<QPushButton*>(w.BitBtnReIndexTable),
                                static_cast<QPushButton*>(w.BitBtnReIndexAlias)}) {
        SCOPED_TRACE(button->objectName().toStdString());
        button->setFocus();
        QWidget* during = nullptr;
        QObject::connect(w.ProgressGaugeIndex, &QProgressBar::valueChanged, button,
                         [&] { during = QApplication::focusWidget(); });
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_NE(during, button) << "the disabled button kept the focus during the run";
        EXPECT_EQ(QApplication::focusWidget(), button);
        ClearLog();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_FALSE(TaskRequests().empty()) << "Enter after the run did not repeat it";
        EXPECT_EQ(QApplication::focusWidget(), button);
        QObject::disconnect(w.ProgressGaugeIndex, nullptr, button, nullptr);
    }
    EXPECT_TRUE(shown_.empty());
}

TEST_F(RebuildRun, FailedPackKeepsThePercentageItReached) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders");
    w.CheckBoxPack->SetChecked(true);
    // The pack's first answer says 40 % (held running, however quickly it really ends), its
    // second fails.
    testing_support::FaultSwitches faults;
    faults.failStatusQueryNumber = 2;
    faults.failStatusQueryCode = wire::kTaskFailed;
    faults.reportPercentAbove100 = 40;
    faults.holdTasksRunning = true;
    SetFaults(faults);
    Click(w.BitBtnReIndexTable);
    SetFaults({});
    EXPECT_EQ(TaskRequests(), std::vector<std::string>{"pack Orders"});
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(BarsOf(w).packed, 40) << "a failed pack keeps the percentage it reached";
    EXPECT_EQ(BarsOf(w).table, 0);
}

TEST_F(RebuildRun, FailedAliasRunLeavesListsAtFailingTable) {
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Demo");
    // AuditLog's one start succeeds, Customers' first fails.
    SetFaults({0, 0, 2, wire::kTaskFailed, 0, false});
    Click(w.BitBtnReIndexAlias);
    EXPECT_EQ(TaskRequests(),
              (std::vector<std::string>{"rebuildIndex AuditLog 0", "rebuildIndex Customers 0"}));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(w.ComboBoxTable->currentText(), QStringLiteral("Customers"));
    EXPECT_EQ(w.ComboBoxIndex->Count(), 4);
    EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), -1);
    EXPECT_EQ(BarsOf(w).alias, 1);
    EXPECT_EQ(BarsOf(w).aliasMax, 4);
    EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, false, true, true, true}));
    ExpectIdleAfterRun();
}

TEST_F(RebuildRun, TaskFinishedAtFirstQueryNeverSetsBar) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders", 1);
    w.CheckBoxPack->SetChecked(true);
    SetFaults({0, 0, 0, 0, 0, true});
    QSignalSpy indexValues(w.ProgressGaugeIndex, &QProgressBar::valueChanged);
    QSignalSpy packedValues(w.ProgressBarPacked, &QProgressBar::valueChanged);
    w.ProgressGaugeIndex->SetPosition(50);
    Click(w.BitBtnReIndexIt);
    // 50 set here, 0 by the run's start, then straight to full.
    ASSERT_EQ(indexValues.count(), 3);
    EXPECT_EQ(indexValues.at(1).at(0).toInt(), 0);
    EXPECT_EQ(indexValues.at(2).at(0).toInt(), 100);

    Click(w.BitBtnReIndexTable);
    EXPECT_EQ(BarsOf(w).packedMax, 100);
    // Never set by the poll; full once the pack has finished.
    EXPECT_EQ(BarsOf(w).packed, 100);
    ASSERT_EQ(packedValues.count(), 1);
    EXPECT_EQ(packedValues.at(0).at(0).toInt(), 100);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(RebuildRun, PercentageAboveHundredShowsFullBar) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders");
    w.CheckBoxPack->SetChecked(true);
    SetFaults({0, 0, 0, 0, 250, false});
    // Every position the bar took, the polled 250 included, is a full bar; never a reset one.
    std::vector<int> shown;
    QObject::connect(w.ProgressBarPacked, &QProgressBar::valueChanged,
                     [&](int v) { shown.push_back(v); });
    Click(w.BitBtnReIndexTable);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(w.ProgressBarPacked->Position(), 100);
    EXPECT_EQ(w.ProgressBarPacked->value(), 100);
    EXPECT_EQ(shown, std::vector<int>{100});
}

// Table files are named in bytes, and a name need not be valid UTF-8 (a file copied from an
// ISO 8859-1 system, say). The lists must hand the server back the very bytes it listed, or
// the table cannot be opened or rebuilt, and an alias run stops at it.
TEST_F(RebuildRun, TableNameThatIsNotUtf8IsSentBackAsListed) {
    const std::string latin1 = "Caf\xE9";
    const std::filesystem::path file = data_->DemoDir() / (latin1 + ".ffdb");
    std::filesystem::copy_file(data_->TableFile("Demo", "Invoices"), file);
    // QTemporaryDir cannot remove a file whose name it cannot decode: it goes by hand.
    const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)>
        removeFile(&file, [](const std::filesystem::path* f) { std::filesystem::remove(*f); });
    TFrmPXMain& w = MakeWindow();
    Choose(w.ComboBoxAlias, "Demo");
    ASSERT_EQ(w.ComboBoxTable->Count(), 5);
    int shown = -1;
    for (int i = 0; i < w.ComboBoxTable->Count(); ++i)
        if (w.ComboBoxTable->itemText(i).startsWith(QStringLiteral("Caf")))
            shown = i;
    ASSERT_GE(shown, 0);
    Choose(w.ComboBoxTable, shown);
    EXPECT_TRUE(shown_.empty()) << shown_.front().text.toStdString();
    EXPECT_EQ(w.ffTable->TableName(), latin1);
    EXPECT_EQ(w.ComboBoxIndex->Count(), 3);

    Click(w.BitBtnReIndexTable);
    EXPECT_EQ(TaskRequests(), Rebuilds(latin1, 3));
    EXPECT_TRUE(shown_.empty());
}

TEST_F(RebuildRun, StatusIsPolledThroughDefaultSessionBackToBack) {
    TFrmPXMain& w = MakeWindow();
    ChooseTable("Demo", "Orders", 0);
    Click(w.BitBtnReIndexIt);
    // After the start request only status queries of that one task, ending the log.
    const std::vector<std::string> log = Requests(true);
    auto start = std::find(log.begin(), log.end(), "rebuildIndex Orders 0");
    ASSERT_NE(start, log.end());
    ASSERT_NE(start + 1, log.end());
    const std::string query = *(start + 1);
    EXPECT_EQ(query.rfind("taskStatus ", 0), 0u);
    for (auto it = start + 1; it != log.end(); ++it)
        EXPECT_EQ(*it, query);
}

} // namespace
} // namespace console_test
