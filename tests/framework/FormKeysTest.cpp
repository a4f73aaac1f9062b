// Keys of a form as on the desktop it comes from: Enter and underlined letters press buttons,
// Alt+Space never reaches a control, and arrow keys in a dropped-down list choose as they pass.
#include "framework/TBitBtn.h"
#include "framework/TCheckBox.h"
#include "framework/TComboBox.h"
#include "framework/TForm.h"
#include "framework/WindowMenu.h"
#include "tests/framework/RecordingPresenter.h"
#include "tests/framework/WindowMenuWidget.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Two buttons (one with an underlined letter), a check box and a list.
class ButtonForm : public framework::TForm {
public:
    ButtonForm() {
        // The controls stand at fixed places that do not overlap, all as children of Client(), so
        // that focus can move between them and every key passes the same form.
        SetClientSize(300, 120);
        rebuild = new framework::TBitBtn(Client());
        // The ampersand marks R as this button's letter. The other button and the check box carry
        // no ampersand, so a press caused by R can only belong to this one.
        rebuild->setText(QStringLiteral("&Rebuild selected index"));
        rebuild->setGeometry(0, 0, 150, 25);
        plain = new framework::TBitBtn(Client());
        plain->setText(QStringLiteral("Rebuild table"));
        plain->setGeometry(150, 0, 100, 25);
        pack = new framework::TCheckBox(Client());
        pack->setText(QStringLiteral("Pack table"));
        pack->setGeometry(0, 30, 100, 17);
        list = new framework::TComboBox(Client());
        list->setGeometry(0, 60, 200, 21);
        list->SetItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
        SetKeyPreview(true);
        // The key comes by reference, and setting it to 0 swallows it before the focused control
        // sees it. X is recorded first, so a swallowed key still appears in `previewed`.
        OnKeyDown = [this](QObject*, int& key, Qt::KeyboardModifiers) {
            previewed.push_back(key);
            if (key == Qt::Key_X)
                key = 0;
        };
    }
    framework::TBitBtn* rebuild;
    framework::TBitBtn* plain;
    framework::TCheckBox* pack;
    framework::TComboBox* list;
    // Key codes in the order the form saw them. Nothing clears the list during a test, so front()
    // is the first key of that test.
    std::vector<int> previewed;
};

class FormKeys : public testing::Test {
protected:
    // Focus only takes effect in the active window, so each test waits for activation. When the
    // wait fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        form.show();
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    // Declared before the form, so it is built first and destroyed last: an error box raised while
    // the form is built or torn down is recorded too.
    testing_support::ErrorBoxRecording recording_;
    ButtonForm form;
};

TEST_F(FormKeys, EnterPressesTheFocusedPushButtonOnly) {
    QSignalSpy rebuild(form.rebuild, &QPushButton::clicked);
    QSignalSpy plain(form.plain, &QPushButton::clicked);
    form.plain->setFocus();
    QTest::keyClick(form.plain, Qt::Key_Return);
    // The keypad's Enter has its own key code and modifier, and must press the button just as
    // Return does; together they make the two clicks expected below.
    QTest::keyClick(form.plain, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(plain.count(), 2);
    EXPECT_EQ(rebuild.count(), 0);
    EXPECT_EQ(form.previewed.front(), Qt::Key_Return) << "the form sees Enter first";

    // Not on a check box, a disabled button or a disabled form.
    form.pack->setFocus();
    QTest::keyClick(form.pack, Qt::Key_Return);
    EXPECT_FALSE(form.pack->isChecked());
    form.plain->setFocus();
    form.SetEnabled(false);
    QTest::keyClick(form.plain, Qt::Key_Return);
    form.SetEnabled(true);
    EXPECT_EQ(plain.count(), 2);
}

TEST_F(FormKeys, UnderlinedLetterPressesItsButtonWithoutAltFromAButtonOrTheCheckBox) {
    // One spy serves all the rows and is cleared before each, so `presses` is the count for that
    // row alone.
    QSignalSpy rebuild(form.rebuild, &QPushButton::clicked);
    struct Case {
        QWidget* focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int presses;
    } cases[] = {
        {form.plain, Qt::Key_R, Qt::NoModifier, 1},
        {form.plain, Qt::Key_R, Qt::ShiftModifier, 1}, // the letter in either case
        {form.pack, Qt::Key_R, Qt::NoModifier, 1},
        {form.rebuild, Qt::Key_R, Qt::NoModifier, 1},
        {form.plain, Qt::Key_T, Qt::NoModifier, 0},      // "Rebuild table" underlines none
        {form.plain, Qt::Key_R, Qt::ControlModifier, 0}, // Ctrl+R is no mnemonic
        {form.list, Qt::Key_R, Qt::NoModifier, 0},       // a list takes letters itself
        {form.plain, Qt::Key_X, Qt::NoModifier, 0},      // swallowed by the key preview
    };
    for (const Case& c : cases) {
        // Names the focused control's class and the key code, for example 82 for R, so that a
        // failure can be traced to its row.
        SCOPED_TRACE(c.focus->metaObject()->className() + std::to_string(c.key));
        rebuild.clear();
        c.focus->setFocus();
        QTest::keyClick(c.focus, c.key, c.modifiers);
        EXPECT_EQ(rebuild.count(), c.presses);
    }
    // R was also typed with the check box focused; it must press the button without toggling the
    // box.
    EXPECT_FALSE(form.pack->isChecked());

    form.rebuild->setEnabled(false);
    form.plain->setFocus();
    QTest::keyClick(form.plain, Qt::Key_R);
    EXPECT_EQ(rebuild.count(), 0) << "a disabled button was pressed";
}

TEST_F(FormKeys, AltSpaceWithoutAWindowMenuDoesNothing) {
    QSignalSpy plain(form.plain, &QPushButton::clicked);
    form.plain->setFocus();
    // Space alone would press a focused button or toggle a focused check box, so a zero count here
    // shows that the Alt combination was kept from the control.
    QTest::keyClick(form.plain, Qt::Key_Space, Qt::AltModifier);
    form.pack->setFocus();
    QTest::keyClick(form.pack, Qt::Key_Space, Qt::AltModifier);
    EXPECT_EQ(plain.count(), 0);
    EXPECT_FALSE(form.pack->isChecked());
}

TEST_F(FormKeys, AltSpaceOpensTheWindowMenuAndNeverPressesTheButtonAlsoAfterADialog) {
    // This call is what gives the form its window menu; the test above leaves it out and expects
    // no effect.
    framework::GetSystemMenu(form);
    QSignalSpy plain(form.plain, &QPushButton::clicked);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before a dialog" : "after a dialog");
        form.plain->setFocus();
        QTest::keyClick(form.plain, Qt::Key_Space, Qt::AltModifier);
        EXPECT_EQ(plain.count(), 0);
        EXPECT_TRUE(testing_support::WindowMenuWidget(form)->isVisible());
        // Hidden again so that the isVisible() check for the disabled form cannot be met by the
        // menu opened here.
        testing_support::WindowMenuWidget(form)->hide();

        // Disabled, it does nothing at all.
        form.SetEnabled(false);
        QTest::keyClick(form.plain, Qt::Key_Space, Qt::AltModifier);
        form.SetEnabled(true);
        EXPECT_EQ(plain.count(), 0);
        EXPECT_FALSE(testing_support::WindowMenuWidget(form)->isVisible());

        // A modal dialog of the form comes and goes, as the About box does.
        auto* dialog = new QDialog(&form);
        // Queued before exec(), which blocks in its own event loop; the timer fires inside that
        // loop and closes the dialog.
        QTimer::singleShot(0, dialog, [dialog] { dialog->accept(); });
        dialog->exec();
        dialog->deleteLater();
        // Handles what the closing dialog left posted before the second round sends its keys.
        QApplication::processEvents();
    }
}

TEST_F(FormKeys, ArrowsInTheDroppedDownListChooseEachEntryTheyPass) {
    QSignalSpy activated(form.list, &QComboBox::activated);
    form.list->setFocus();
    form.list->showPopup();
    QAbstractItemView* view = form.list->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Down);
    // Starting with no entry chosen, two Downs pass entries 0 and 1. The assertion is fatal
    // because the next lines index both recorded signals; the second subscript is the signal's
    // argument, the entry's index.
    ASSERT_EQ(activated.count(), 2);
    EXPECT_EQ(activated[0][0].toInt(), 0);
    EXPECT_EQ(activated[1][0].toInt(), 1);
    EXPECT_EQ(form.list->ItemIndex(), 1);
    EXPECT_TRUE(view->isVisible()) << "the list stays dropped down";
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(activated.count(), 3);
    EXPECT_EQ(form.list->ItemIndex(), 0);
    // At the first entry Up passes none.
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(activated.count(), 3);
    form.list->hidePopup();
}

} // namespace
