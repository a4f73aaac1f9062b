// Tests of CenterForm: the reference window it chooses and how it keeps the form on screen.
#include "aboutbox/Utility.h"
#include "framework/TApplication.h"
#include "framework/TForm.h"

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using aboutbox::CenterForm;

namespace {

// Checks where CenterForm puts a widget, by comparing its position with sums worked out from the
// reference's geometry. The tests go through the references in turn: the parent widget, the active
// window, the application's main form and, when none serves, the primary screen. Expected values
// near the screen edges are built from this size, so they hold for any screen large enough for the
// fixed cases. The active window and the main form are state of the whole application, so each
// test keeps its widgets local and they are gone before the next one starts.
QSize ScreenSize() {
    return QGuiApplication::primaryScreen()->geometry().size();
}

} // namespace

TEST(CenterForm, OverTheOwnerAndPushedInsideTheScreen) {
    const int W = ScreenSize().width(), H = ScreenSize().height();
    // Each position is owner edge + half the owner - half the form, then corrected per axis. Odd
    // sizes: 101 + 150 - 50 = 201 and 51 + 100 - 25 = 126. Sticking out: W - 100 + 50 - 100 = W -
    // 150 would end at W + 50, so it becomes W - 200. In the last case the start is W - 10, which
    // is not negative, so the far-edge correction gives W - (W + 100) = -100 and that negative
    // value stays.
    static const struct {
        const char* name;
        QRect owner;
        QSize form;
        QPoint expected;
    } cases[] = {
        {"over the owner", {100, 100, 400, 300}, {200, 100}, {200, 200}},
        {"odd sizes round halves toward zero", {101, 51, 301, 201}, {101, 51}, {201, 126}},
        {"negative edges go to 0", {0, 0, 100, 80}, {300, 200}, {0, 0}},
        {"edges sticking out go to screen - size",
         {W - 100, H - 80, 100, 80},
         {200, 160},
         {W - 200, H - 160}},
        {"larger than the screen, from the left: 0", {0, 0, 10, 10}, {W + 100, H + 60}, {0, 0}},
        {"larger than the screen, not negative: screen - size, negative",
         {W - 10, H - 10, W + 100, H + 60},
         {W + 100, H + 60},
         {-100, -60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner;
        owner.setGeometry(c.owner);
        owner.move(c.owner.topLeft());
        QWidget form(&owner, Qt::Window);
        form.resize(c.form);
        CenterForm(&form);
        EXPECT_EQ(form.pos(), c.expected);
    }
}

TEST(CenterForm, ChildWidgetCentresOverItsParentControl) {
    QWidget window;
    window.resize(600, 400);
    QWidget panel(&window);
    panel.setGeometry(20, 30, 200, 100);
    QWidget child(&panel);
    child.resize(50, 20);
    // The result is (95, 70). The panel's offset (20, 30) is part of it although the child's
    // position is relative to the panel; without the offset it would be (75, 40).
    CenterForm(&child);
    // Measured with the parent's own position, as the placement reads it.
    EXPECT_EQ(child.pos(), QPoint(20 + 100 - 25, 30 + 50 - 10));
}

TEST(CenterForm, WithoutReferenceCentredOnTheScreenAndNullIsIgnored) {
    CenterForm(nullptr);
    QWidget form;
    form.resize(200, 100);
    // Moves the form away from its default place, so the expected position can come only from
    // CenterForm.
    form.move(5, 5);
    CenterForm(&form);
    EXPECT_EQ(form.pos(), QPoint(ScreenSize().width() / 2 - 100, ScreenSize().height() / 2 - 50));
}

TEST(CenterForm, ActiveWindowIsTheReferenceUnlessItIsTheFormItself) {
    QWidget active;
    active.setGeometry(40, 60, 300, 200);
    active.show();
    QApplication::setActiveWindow(&active);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&active));
    const QPoint activePos = active.pos();

    QWidget form;
    form.resize(100, 50);
    CenterForm(&form);
    // With a frame of exactly 300 by 200 the offset is (150 - 50, 100 - 25) = (100, 75).
    EXPECT_EQ(form.pos(), activePos + QPoint(active.frameGeometry().width() / 2 - 50,
                                             active.frameGeometry().height() / 2 - 25));

    // The active window itself: no reference, so it is centred on the screen.
    CenterForm(&active);
    EXPECT_EQ(active.pos(),
              QPoint(ScreenSize().width() / 2 - active.frameGeometry().width() / 2,
                     ScreenSize().height() / 2 - active.frameGeometry().height() / 2));
}

TEST(CenterForm, ApplicationsMainFormWhenNoOtherReferenceServes) {
    framework::TForm main; // the first form: the application's main form
    // Guards the premise: a main form left from elsewhere in the program would make the sums below
    // meaningless.
    ASSERT_EQ(framework::TApplication::Instance()->MainForm(), &main);
    main.SetClientSize(300, 200);
    main.move(40, 60);

    // The form itself is the active window, so the main form is the reference.
    QWidget form;
    form.resize(100, 50);
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // `main` has not been shown, so the main form serves as reference even while hidden.
    CenterForm(&form);
    const QSize frame = form.frameGeometry().size();
    EXPECT_EQ(form.pos(),
              main.pos() + QPoint(main.frameGeometry().width() / 2 - frame.width() / 2,
                                  main.frameGeometry().height() / 2 - frame.height() / 2));
}
