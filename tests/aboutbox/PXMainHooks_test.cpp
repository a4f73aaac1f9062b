// Tests of the main window's About hooks: the window-menu item, its system command, and
// Shift+F1 in the key handler.
#include "TestApp.h"
#include "aboutbox/KTAboutVersion.h"
#include "console/PXMain.h"
#include "framework/TMessage.h"
#include "framework/WindowMenu.h"
#include "tests/framework/WindowMenuWidget.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

using aboutbox::TFrmKTVersionAbout;
using aboutbox_test::Rows;

namespace {

// Counts the key presses that reach a control.
class KeyCounter : public QObject {
public:
    // Set back to 0 for each case where a test loops, so a count belongs to one key click.
    int f1 = 0;

protected:
    // Returning false lets the event go on to the control, so counting does not change what the
    // window does with the key. The release half of a key click is not counted, so one click that
    // reaches the control adds 1.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1)
            ++f1;
        return false;
    }
};

// Each test gets its own main window, shown and active, and an emptied error-box record. A box
// recorded at any time up to the window's destruction fails the test in TearDown.
class MainWindowHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder is installed once for the whole program, so entries left by an earlier test
        // would be reported against this one.
        aboutbox_test::ErrorBoxes().shown.clear();
        main = std::make_unique<TFrmPXMain>();
        main->show();
        QApplication::setActiveWindow(main.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
    }
    void TearDown() override {
        // The window goes first and the posted deletions are then carried out by hand, since no
        // event loop runs here. The record is read last, so that it also covers error boxes raised
        // during the destruction.
        main.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const auto& [caption, text] : aboutbox_test::ErrorBoxes().shown)
            ADD_FAILURE() << "error box: " << text.toStdString();
    }

    // Runs `action`; returns whether it opened the About box, which `inspect` sees and
    // which is then closed.
    bool OpensBox(const std::function<void()>& action,
                  std::function<void(TFrmKTVersionAbout*)> inspect = {}) {
        bool opened = false;
        QTimer probe;
        probe.setSingleShot(true);
        // A modal box keeps `action` from returning, so the check has to run from a timer, inside
        // the box's own event loop. If no box opens, `action` returns at once and the same timer
        // fires in the wait below, finds no modal About box and leaves `opened` false.
        QObject::connect(&probe, &QTimer::timeout, [&] {
            auto* box = qobject_cast<TFrmKTVersionAbout*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            opened = true;
            EXPECT_EQ(box->parentWidget(), main.get());
            if (inspect)
                inspect(box);
            // Ends the modal loop; without it `action` would not return and the test would hang.
            box->done(1);
        });
        // Has to come before `action`: started afterwards, the probe could not fire while the box
        // blocks.
        probe.start(0);
        action();
        // A box that did not open: the probe, the marker, runs and finds nothing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !probe.isActive(); }, 5000));
        // Carries out a deletion the closed box may have posted, so that nothing of it is left for
        // the next call in the same test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return opened;
    }

    std::unique_ptr<TFrmPXMain> main;
};

} // namespace

TEST_F(MainWindowHooks, WindowMenuItemOpensTheEnglishBoxWithNineRows) {
    QMenu* menu = testing_support::WindowMenuWidget(*main);
    ASSERT_NE(menu, nullptr);
    // The last action is taken, so the test also requires that About stands at the end of the
    // menu.
    QAction* about = menu->actions().back();
    EXPECT_EQ(about->text(), "&About ...\tShift+F1");
    EXPECT_EQ(about->data().toULongLong(), 666u);

    const std::vector<QString> nine = {"Company name",     "Copyrights",        "Developers",
                                       "E-Mail",           "Homepage",          "Internal name",
                                       "Legal trademarks", "Original filename", "Product version"};
    EXPECT_TRUE(OpensBox([&] { about->trigger(); },
                         [&](TFrmKTVersionAbout* box) {
                             EXPECT_EQ(box->windowTitle(), "About - Corvane");
                             EXPECT_EQ(box->LabelProduct->text(), "Corvane");
                             EXPECT_EQ(box->LabelVersion->text(), CORVANE_TEST_VERSION);
                             std::vector<QString> captions;
                             for (const auto& row : Rows(box->ListViewVersion))
                                 captions.push_back(row.first);
                             EXPECT_EQ(captions, nine);
                         }));
}

TEST_F(MainWindowHooks, SystemCommandsAfterTheStandardHandling) {
    EXPECT_TRUE(OpensBox([&] { main->Perform(framework::WM_SYSCOMMAND, 666); }));
    // 667 is the neighbour of the About command: it shows that the handler compares the exact
    // value.
    EXPECT_FALSE(OpensBox([&] { main->Perform(framework::WM_SYSCOMMAND, 667); }));
    EXPECT_FALSE(
        OpensBox([&] { main->Perform(framework::WM_SYSCOMMAND, framework::SC_MINIMIZE); }));
    // The minimised state proves that a standard command still has its normal effect with the hook
    // in place.
    EXPECT_TRUE(main->windowState() & Qt::WindowMinimized);
    main->Perform(framework::WM_SYSCOMMAND, framework::SC_RESTORE);
    EXPECT_FALSE(main->windowState() & Qt::WindowMinimized);
}

TEST_F(MainWindowHooks, OnlyShiftF1OpensTheBoxAndIsSwallowed) {
    main->CheckBoxPack->setFocus();
    KeyCounter counter;
    main->CheckBoxPack->installEventFilter(&counter);
    static const struct {
        const char* keys;
        Qt::KeyboardModifiers modifiers;
        bool opens;
    } cases[] = {
        {"Shift+F1", Qt::ShiftModifier, true},
        {"F1", Qt::NoModifier, false},
        {"Ctrl+Shift+F1", Qt::ControlModifier | Qt::ShiftModifier, false},
        {"Alt+Shift+F1", Qt::AltModifier | Qt::ShiftModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Without the reset, a press counted in the "F1" case would still be there in the two
        // cases after it.
        counter.f1 = 0;
        // The click is sent to the check box, not to the window, so the window has to catch the
        // key before its child does. Shift+F1 gives a box and a count of 0; Ctrl+Shift+F1 gives no
        // box and a count of 1.
        EXPECT_EQ(OpensBox([&] { QTest::keyClick(main->CheckBoxPack, Qt::Key_F1, c.modifiers); }),
                  c.opens);
        EXPECT_EQ(counter.f1, c.opens ? 0 : 1) << "the control sees the key when it is passed on";
    }
}

TEST_F(MainWindowHooks, ShiftF1WithAMouseButtonDownIsPassedOn) {
    main->CheckBoxPack->setFocus();
    KeyCounter counter;
    main->CheckBoxPack->installEventFilter(&counter);
    // The press goes through the window handle, and the assertion confirms that the application's
    // button state has changed before the key is sent.
    QTest::mousePress(main->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2));
    ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::LeftButton);
    const bool opened =
        OpensBox([&] { QTest::keyClick(main->CheckBoxPack, Qt::Key_F1, Qt::ShiftModifier); });
    // The button state belongs to the whole application, so it is released before the results are
    // judged and does not reach later tests.
    QTest::mouseRelease(main->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(opened);
    EXPECT_EQ(counter.f1, 1);
}
