// The main window's keys against a real engine: Enter and the underlined letter start runs as a
// click does, Alt+Space never does (also after the About box), and the arrow keys in a
// dropped-down list run the choice step for each entry they pass.
#include "aboutbox/KTAboutVersion.h"
#include "framework/WindowMenu.h"
#include "tests/console/ConsoleFixture.h"
#include "tests/framework/WindowMenuWidget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace console_test {
namespace {

class MainWindowKeys : public WindowTest {
protected:
    TFrmPXMain& ShownWindow() {
        TFrmPXMain& w = MakeWindow();
        w.show();
        QApplication::setActiveWindow(&w);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&w));
        return w;
    }
};

TEST_F(MainWindowKeys, EnterAndTheUnderlinedLetterStartRunsFromAButton) {
    TFrmPXMain& w = ShownWindow();
    ChooseTable("Demo", "Orders", 1);
    QSignalSpy indexRuns(w.BitBtnReIndexIt, &QPushButton::clicked);
    QSignalSpy tableRuns(w.BitBtnReIndexTable, &QPushButton::clicked);

    w.BitBtnReIndexTable->setFocus();
    QTest::keyClick(w.BitBtnReIndexTable, Qt::Key_Return);
    EXPECT_EQ(tableRuns.count(), 1);
    EXPECT_EQ(w.ProgressGaugeTable->Position(), w.ProgressGaugeTable->Max());

    // "&Rebuild selected index" from the check box and from another button, without Alt.
    w.CheckBoxPack->setFocus();
    QTest::keyClick(w.CheckBoxPack, Qt::Key_R);
    w.BitBtnReIndexTable->setFocus();
    QTest::keyClick(w.BitBtnReIndexTable, Qt::Key_R);
    EXPECT_EQ(indexRuns.count(), 2);
    EXPECT_EQ(tableRuns.count(), 1);
    EXPECT_EQ(w.ComboBoxIndex->ItemIndex(), 1) << "the letter went to the list";
    EXPECT_TRUE(shown_.empty());
}

TEST_F(MainWindowKeys, AltSpaceAfterTheAboutBoxOpensTheWindowMenuAndStartsNoRun) {
    TFrmPXMain& w = ShownWindow();
    ChooseTable("Demo", "Orders");
    QSignalSpy tableRuns(w.BitBtnReIndexTable, &QPushButton::clicked);
    w.BitBtnReIndexTable->setFocus();

    // Shift+F1 opens the About box; it is closed as the user does.
    bool opened = false;
    QTimer::singleShot(0, [&] {
        (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; });
        if (auto* box =
                qobject_cast<aboutbox::TFrmKTVersionAbout*>(QApplication::activeModalWidget())) {
            opened = true;
            box->done(1);
        }
    });
    QTest::keyClick(w.BitBtnReIndexTable, Qt::Key_F1, Qt::ShiftModifier);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(opened);

    w.BitBtnReIndexTable->setFocus();
    QTest::keyClick(w.BitBtnReIndexTable, Qt::Key_Space, Qt::AltModifier);
    EXPECT_EQ(tableRuns.count(), 0) << "Alt+Space pressed the focused button";
    ASSERT_NE(framework::WindowMenu::Of(&w), nullptr);
    QMenu* menu = testing_support::WindowMenuWidget(w);
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
    EXPECT_TRUE(shown_.empty());
}

TEST_F(MainWindowKeys, ArrowsInTheDroppedDownTableListTakeEachTablePassed) {
    TFrmPXMain& w = ShownWindow();
    Choose(w.ComboBoxAlias, "Demo");
    ASSERT_GE(w.ComboBoxTable->Count(), 3);
    QSignalSpy tableChoices(w.ComboBoxTable, &QComboBox::activated);
    w.ComboBoxTable->setFocus();
    w.ComboBoxTable->showPopup();
    QAbstractItemView* view = w.ComboBoxTable->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));

    // AuditLog has no index of its own, Customers 3: with the sequential access index, 1 and 4.
    const int expectedIndexes[] = {1, 4};
    for (int step = 0; step < 2; ++step) {
        QTest::keyClick(view, Qt::Key_Down);
        EXPECT_EQ(tableChoices.count(), step + 1);
        EXPECT_EQ(w.ComboBoxTable->ItemIndex(), step);
        EXPECT_EQ(w.ComboBoxIndex->Count(), expectedIndexes[step])
            << w.ComboBoxTable->currentText().toStdString();
        EXPECT_TRUE(w.BitBtnReIndexTable->isEnabled());
    }
    w.ComboBoxTable->hidePopup();
    EXPECT_TRUE(shown_.empty());
}

} // namespace
} // namespace console_test
