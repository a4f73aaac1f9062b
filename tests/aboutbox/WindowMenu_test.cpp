// Tests of the form's own window menu: standard items, appended items reaching the form's
// system-command handler, and the two ways of opening it.
#include "framework/TForm.h"
#include "framework/TMessage.h"
#include "framework/WindowMenu.h"
#include "tests/framework/WindowMenuWidget.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A form that records the system commands it handles, after the standard handling.
class RecordingForm : public framework::TForm {
public:
    // The controls lie on the client area at x 10 to 109 and y 10 to 69, which leaves the rest as
    // bare background for the right-click test.
    RecordingForm() {
        SetClientSize(300, 200);
        button = new QPushButton(QStringLiteral("Button"), Client());
        button->setGeometry(10, 10, 100, 25);
        label = new QLabel(QStringLiteral("Label"), Client());
        label->setGeometry(10, 50, 100, 20);
    }
    std::vector<std::uintptr_t> commands;
    QPushButton* button;
    QLabel* label;

protected:
    // The base class runs first, so an entry in `commands` also shows that the standard handling
    // has returned. Commands are kept in order, repeats included.
    void WMSysCommand(framework::TMessage& message) override {
        TForm::WMSysCommand(message);
        commands.push_back(message.WParam);
    }
};

// Separators are skipped because an action without data converts to 0 and could pass for a command
// of that value. Gives the first match, or null when the menu has no such item.
QAction* ItemWithData(QMenu* menu, std::uintptr_t command) {
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->data().toULongLong() == command)
            return a;
    return nullptr;
}

// Sent directly, so the menu has opened or not by the time this returns. Qt offers a context-menu
// event that a widget ignores to its parent, which is how a click on a child can reach the form.
void RightClick(QWidget* target, QPoint pos) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, target->mapToGlobal(pos));
    QApplication::sendEvent(target, &event);
}

} // namespace

TEST(WindowMenu, StandardItemsFollowTheFormsState) {
    RecordingForm form;
    framework::WindowMenu& menu = framework::GetSystemMenu(form);
    EXPECT_EQ(&framework::GetSystemMenu(form), &menu) << "one menu per form";
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // The menu is opened before the enabled flags are read, here and again after minimising, so
    // that the flags are those a user would see.
    menu.Popup(form.mapToGlobal(QPoint(0, 0)));
    // The form is neither minimised nor maximised, so Restore is off; Size and Maximise are
    // expected off for this form as well.
    static const struct {
        std::uintptr_t command;
        const char* text;
        bool enabled;
    } normal[] = {
        {framework::SC_RESTORE, "&Restore", false},   {framework::SC_MOVE, "&Move", true},
        {framework::SC_SIZE, "&Size", false},         {framework::SC_MINIMIZE, "Mi&nimise", true},
        {framework::SC_MAXIMIZE, "Ma&ximise", false}, {framework::SC_CLOSE, "&Close\tAlt+F4", true},
    };
    for (const auto& item : normal) {
        QAction* action = ItemWithData(testing_support::WindowMenuWidget(form), item.command);
        ASSERT_NE(action, nullptr) << item.text;
        EXPECT_EQ(action->text(), item.text);
        EXPECT_EQ(action->isEnabled(), item.enabled) << item.text;
    }
    testing_support::WindowMenuWidget(form)->hide();

    // Minimise through the menu: the standard handling runs, then the form sees the command.
    ItemWithData(testing_support::WindowMenuWidget(form), framework::SC_MINIMIZE)->trigger();
    EXPECT_TRUE(form.windowState() & Qt::WindowMinimized);
    // Comparing the whole list shows that one click gives exactly one command, with no repeat and
    // nothing sent by merely opening the menu.
    EXPECT_EQ(form.commands, std::vector<std::uintptr_t>{framework::SC_MINIMIZE});
    // The form is now minimised, so the two flags have to swap: Restore on, Minimise off.
    menu.Popup(QPoint(0, 0));
    EXPECT_TRUE(
        ItemWithData(testing_support::WindowMenuWidget(form), framework::SC_RESTORE)->isEnabled());
    EXPECT_FALSE(
        ItemWithData(testing_support::WindowMenuWidget(form), framework::SC_MINIMIZE)->isEnabled());
    testing_support::WindowMenuWidget(form)->hide();
    ItemWithData(testing_support::WindowMenuWidget(form), framework::SC_RESTORE)->trigger();
    EXPECT_FALSE(form.windowState() & Qt::WindowMinimized);

    // Closing only has to hide the form here; it lives on the stack and stays valid for the check
    // that follows.
    ItemWithData(testing_support::WindowMenuWidget(form), framework::SC_CLOSE)->trigger();
    EXPECT_FALSE(form.isVisible());
}

TEST(WindowMenu, AppendedItemSendsItsCommandToTheForm) {
    RecordingForm form;
    framework::WindowMenu& menu = framework::GetSystemMenu(form);
    // Qt shows the part after the tab in the shortcut column, and it stays in text(), which is why
    // the comparison below includes it.
    menu.AppendItem(666, QStringLiteral("&About ...\tShift+F1"));
    QAction* about = testing_support::WindowMenuWidget(form)->actions().back();
    EXPECT_EQ(ItemWithData(testing_support::WindowMenuWidget(form), 666), about)
        << "appended behind Close";
    EXPECT_EQ(about->text(), "&About ...\tShift+F1");
    about->trigger();
    // The appended command takes the same way through WMSysCommand as the standard ones and
    // arrives once, with its number unchanged.
    EXPECT_EQ(form.commands, std::vector<std::uintptr_t>{666});
    // The form has not been shown, so the item works without a visible window, and the base
    // handling of 666 must not show it.
    EXPECT_TRUE(form.isHidden()) << "666 is no standard command";
}

TEST(WindowMenu, OpenedByAltSpaceAndByARightClickOnTheBackground) {
    RecordingForm form;
    framework::GetSystemMenu(form);
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    form.button->setFocus();
    // The key goes to the focused button and not to the form, so the form has to notice Alt+Space
    // pressed in a child control.
    QTest::keyClick(form.button, Qt::Key_Space, Qt::AltModifier);
    EXPECT_TRUE(testing_support::WindowMenuWidget(form)->isVisible()) << "Alt+Space";
    // A menu still open would make the first case below pass without its click.
    testing_support::WindowMenuWidget(form)->hide();

    static const struct {
        const char* where;
        bool opens;
    } cases[] = {{"background", true}, {"label", true}, {"button", false}};
    // The label counts as background, while the button keeps the click for itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string where = c.where;
        // The point (250, 150) lies clear of the button and the label in the 300 by 200 client
        // area.
        if (where == "background")
            RightClick(form.Client(), QPoint(250, 150));
        else if (where == "label")
            RightClick(form.label, QPoint(5, 5));
        else
            RightClick(form.button, QPoint(5, 5));
        EXPECT_EQ(testing_support::WindowMenuWidget(form)->isVisible(), c.opens);
        // Needed between the cases: the button case expects no menu and comes right after the
        // label case, which opens one.
        testing_support::WindowMenuWidget(form)->hide();
    }
}
