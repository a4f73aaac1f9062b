// The main window's face: window settings and every control of the controls table.
#include "console/PXMain.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "framework/FormFont.h"
#include "tests/console/ConsoleFixture.h"

#include <QTest>
#include <gtest/gtest.h>

namespace {

// The face as built, before anything is listed: a server without aliases.
class MainWindowFace : public console_test::WindowTest {
protected:
    // The base SetUp runs first because it prepares data_, which the path below uses. The saved
    // file holds a default ServerConfig, so the server offers no alias and the lists have nothing
    // to show.
    void SetUp() override {
        WindowTest::SetUp();
        const std::filesystem::path none = data_->Root() / "none.conf";
        ffserver::saveServerConfig(ffserver::ServerConfig{}, none,
                                   ffserver::builtInStorageProviders());
        Configure(console_test::EmbeddedConfig(none));
    }
};

TEST_F(MainWindowFace, WindowSettings) {
    TFrmPXMain& form = MakeWindow();
    EXPECT_EQ(form.objectName(), QStringLiteral("FrmPXMain"));
    EXPECT_EQ(form.WindowClassName(), QStringLiteral("TFrmPXMain"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Corvane"));
    EXPECT_EQ(form.BorderWidth(), 3);
    // The border lies outside the client area on all four sides: 385 + 2 * 3 = 391 wide and 177 +
    // 2 * 3 = 183 high, which is the fixed size below. A change to the border or the client size
    // changes all these numbers together.
    EXPECT_EQ(form.ClientSize(), QSize(385, 177));
    EXPECT_EQ(form.Client()->geometry(), QRect(3, 3, 385, 177));
    // Fixed size: not resizable.
    EXPECT_EQ(form.minimumSize(), QSize(391, 183));
    EXPECT_EQ(form.maximumSize(), QSize(391, 183));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.KeyPreview());
    EXPECT_TRUE(form.CentreOnFirstShow());
    // Comparing two palette roles keeps the check independent of the actual colour, which differs
    // between desktops.
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(form.font().family(), framework::FormFontFamily());
}

TEST_F(MainWindowFace, CentredOnScreenWhenShown) {
    TFrmPXMain& form = MakeWindow();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRect screen = form.screen()->geometry();
    // Centres are rounded to whole pixels, so a difference of up to two passes. The reference is
    // the whole screen, not the area left free by task bars.
    EXPECT_NEAR(form.geometry().center().x(), screen.center().x(), 2);
    EXPECT_NEAR(form.geometry().center().y(), screen.center().y(), 2);
}

// Rows are filled by position, so the order of these fields must match the order of the values in
// kControls.
struct ControlRow {
    const char* name;
    const char* kind; // meta-object class name
    // In pixels relative to the form's client area, the parent the test demands of each control.
    int left, top, width, height;
    // Compared for labels and buttons only; lists and bars leave it empty.
    const char* caption;
    bool enabled;
    // Written without the & of the caption. Bars have no caption, so each carries the text of the
    // label beside it.
    const char* accessibleName;
};

// The controls table, in rows from top to bottom.
const ControlRow kControls[] = {
    {"LabelAlias", "framework::TLabel", 50, 4, 22, 13, "&Alias", true, "Alias"},
    {"ComboBoxAlias", "framework::TComboBox", 76, 0, 309, 21, "", false, "Alias list"},
    {"LabelTable", "framework::TLabel", 45, 28, 27, 13, "&Table", true, "Table"},
    {"ComboBoxTable", "framework::TComboBox", 76, 24, 309, 21, "", false, "Table list"},
    {"LabelIndex", "framework::TLabel", 46, 52, 26, 13, "&Index", true, "Index"},
    {"ComboBoxIndex", "framework::TComboBox", 76, 48, 309, 21, "", false, "Index list"},
    {"CheckBoxPack", "framework::TCheckBox", 0, 76, 73, 17, "Pack table", true, "Pack table"},
    {"BitBtnReIndexIt", "framework::TBitBtn", 76, 72, 121, 25, "&Rebuild selected index", false,
     "Rebuild selected index"},
    {"BitBtnReIndexTable", "framework::TBitBtn", 196, 72, 97, 25, "Rebuild table", false,
     "Rebuild table"},
    {"BitBtnReIndexAlias", "framework::TBitBtn", 292, 72, 93, 25, "Rebuild alias", false,
     "Rebuild alias"},
    {"LabelIndexDone", "framework::TLabel", 19, 100, 53, 13, "Index done", true, "Index done"},
    {"ProgressGaugeIndex", "framework::TProgressBar", 76, 100, 309, 17, "", true, "Index done"},
    {"LabelTablePacked", "framework::TLabel", 6, 120, 66, 13, "Table packed", true, "Table packed"},
    {"ProgressBarPacked", "framework::TProgressBar", 76, 120, 309, 17, "", true, "Table packed"},
    {"LabelTableDone", "framework::TLabel", 18, 140, 54, 13, "Table done", true, "Table done"},
    {"ProgressGaugeTable", "framework::TProgressBar", 76, 140, 309, 17, "", true, "Table done"},
    {"LabelAliasDone", "framework::TLabel", 23, 160, 49, 13, "Alias done", true, "Alias done"},
    {"ProgressGaugeAlias", "framework::TProgressBar", 76, 160, 309, 17, "", true, "Alias done"},
};

// Finds each widget by its object name and checks what all kinds share. Labels then take a path of
// their own, and the other controls get an exact rectangle plus the checks of their kind. A
// control is covered only if it has a row.
TEST_F(MainWindowFace, ControlsTable) {
    TFrmPXMain& form = MakeWindow();
    // The label widths in the table hold for this font only; with another one they are left
    // unchecked.
    const bool ownFont = framework::FormFontFamily() == QStringLiteral("MS Sans Serif");
    for (const ControlRow& row : kControls) {
        SCOPED_TRACE(row.name);
        auto* w = form.findChild<QWidget*>(QString::fromLatin1(row.name));
        // A missing control ends the test here, since the lines below dereference the pointer.
        ASSERT_NE(w, nullptr);
        // Compares the exact class, so a plain Qt widget in place of the framework's type fails.
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        EXPECT_EQ(w->parentWidget(), form.Client());
        EXPECT_EQ(w->isEnabled(), row.enabled);
        EXPECT_EQ(w->accessibleName(), QString::fromLatin1(row.accessibleName));
        const QString caption = QString::fromLatin1(row.caption);
        if (auto* label = qobject_cast<framework::TLabel*>(w)) {
            EXPECT_EQ(label->Caption(), caption);
            EXPECT_EQ(label->buddy(), nullptr);
            EXPECT_TRUE(label->alignment() & Qt::AlignRight);
            // Sized to the text: the right edge, top and height are fixed; the width is the
            // given one with the font it was measured in.
            EXPECT_EQ(w->geometry().right(), 71);
            EXPECT_EQ(w->y(), row.top);
            EXPECT_EQ(w->height(), row.height);
            if (ownFont) {
                EXPECT_EQ(w->width(), row.width);
            }
            // Skips the exact rectangle below: with the right edge fixed, a label's left moves
            // with its text width.
            continue;
        }
        EXPECT_EQ(w->geometry(), QRect(row.left, row.top, row.width, row.height));
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(button->text(), caption);
            EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
            EXPECT_TRUE(button->icon().isNull());
        }
        if (auto* list = qobject_cast<framework::TComboBox*>(w)) {
            EXPECT_EQ(list->Count(), 0);
            // -1 means that no entry is chosen.
            EXPECT_EQ(list->ItemIndex(), -1);
            EXPECT_FALSE(list->isEditable());
        }
        if (auto* bar = qobject_cast<framework::TProgressBar*>(w)) {
            EXPECT_EQ(bar->Position(), 0);
            EXPECT_EQ(bar->Max(), 100);
            // Keeps the bars out of the Tab order that TabOrderAndMnemonic checks.
            EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
        }
    }
    EXPECT_FALSE(form.CheckBoxPack->Checked());
}

TEST_F(MainWindowFace, TabOrderAndMnemonic) {
    TFrmPXMain& form = MakeWindow();
    // The check box comes last, although it stands to the left of the buttons.
    const std::vector<QWidget*> expected = {
        form.ComboBoxAlias,      form.ComboBoxTable,      form.ComboBoxIndex, form.BitBtnReIndexIt,
        form.BitBtnReIndexTable, form.BitBtnReIndexAlias, form.CheckBoxPack};
    std::vector<QWidget*> chain;
    QWidget* w = form.ComboBoxAlias;
    // The focus chain is a ring that also holds widgets outside the list, so only the expected
    // ones are recorded, in the order met. Disabled widgets belong to the chain too, which matters
    // here because all but the check box start disabled. The size limit ends the walk if recorded
    // widgets repeat without a return to the alias list.
    do {
        if (std::find(expected.begin(), expected.end(), w) != expected.end())
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != form.ComboBoxAlias && chain.size() < 20);
    EXPECT_EQ(chain, expected);

    // Alt+R presses "&Rebuild selected index" only while it is enabled.
    form.show();
    // Shortcuts reach only the active window, so without activation the key presses below would
    // prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    int presses = 0, clicks = 0;
    QObject::connect(form.BitBtnReIndexIt, &QPushButton::pressed, [&] { ++presses; });
    QObject::connect(form.BitBtnReIndexIt, &QPushButton::clicked, [&] { ++clicks; });
    // A shortcut presses the button at once and releases it after a short animation, so the
    // press tells straight away whether the shortcut took; the click comes from the loop.
    QTest::keyClick(&form, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(presses, 0);
    // Enabled by hand, as no index is chosen here that would enable it.
    form.BitBtnReIndexIt->setEnabled(true);
    QTest::keyClick(&form, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(presses, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 1; }, 2000));
}

} // namespace
