// The drop-down list's events, the label's underlined letters and the application cursor.
#include "framework/TApplication.h"
#include "framework/TComboBox.h"
#include "framework/TLabel.h"

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(TComboBox, FillingSelectingByCodeAndClearingRaiseNoClick) {
    framework::TComboBox list;
    QSignalSpy activated(&list, &QComboBox::activated);
    list.AddItem(QStringLiteral("b"));
    list.AddItem(QStringLiteral("a"));
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(list.Items(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    list.SetItemIndex(1);
    EXPECT_EQ(list.ItemIndex(), 1);
    list.Clear();
    EXPECT_EQ(list.ItemIndex(), -1);
    list.SetItems({QStringLiteral("x"), QStringLiteral("y")});
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(activated.count(), 0);
    EXPECT_FALSE(list.isEditable());

    // The user's choice by keyboard is a click, once per entry passed.
    QTest::keyClick(&list, Qt::Key_Down);
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(activated.count(), 2);
    EXPECT_EQ(list.ItemIndex(), 1);

    // Entries of the dropped-down list are 13 pixels high.
    EXPECT_EQ(list.ItemHeight(), 13);
    EXPECT_EQ(list.view()->sizeHintForRow(0), 13);
}

TEST(TLabel, AmpersandUnderlinesWithoutShortcut) {
    framework::TLabel label;
    label.SetCaption(QStringLiteral("&Alias"));
    EXPECT_EQ(label.Caption(), QStringLiteral("&Alias"));
    EXPECT_EQ(label.text(), QStringLiteral("<u>A</u>lias"));
    EXPECT_EQ(label.buddy(), nullptr);
    EXPECT_EQ(label.accessibleName(), QStringLiteral("Alias"));
    label.SetCaption(QStringLiteral("Fish && <Chips>"));
    EXPECT_EQ(label.text(), QStringLiteral("Fish &amp; &lt;Chips&gt;"));
    EXPECT_EQ(framework::TLabel::PlainCaption(QStringLiteral("Fish && Chips")),
              QStringLiteral("Fish & Chips"));
}

TEST(TLabel, AdjustWidthKeepsRightEdge) {
    framework::TLabel label;
    label.SetCaption(QStringLiteral("Table packed"));
    label.setGeometry(6, 120, 66, 13);
    label.AdjustWidthToText();
    EXPECT_EQ(label.geometry().right(), 71);
    EXPECT_EQ(label.y(), 120);
    EXPECT_EQ(label.height(), 13);
    EXPECT_EQ(label.width(), label.fontMetrics().horizontalAdvance(QStringLiteral("Table packed")));
}

// With a scalable font the underlined letter loses its kerning with its neighbour ("Ta" of
// "&Table"); the label must still be wide enough for the whole caption as it is laid out.
TEST(TLabel, AdjustedWidthHoldsTheUnderlinedCaptionOfAScalableFont) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(22);
    for (const char* caption : {"&Table", "&Alias", "&Index", "Table packed", "&Vase"}) {
        framework::TLabel label;
        label.setFont(font);
        label.SetCaption(QString::fromLatin1(caption));
        label.setGeometry(0, 0, 10, 30);
        label.AdjustWidthToText();
        EXPECT_GE(label.width(), label.sizeHint().width()) << caption;
    }
}

TEST(TApplication, CursorIsHourglassOrDefaultAtOnce) {
    auto& app = framework::Application();
    app.SetCursor(framework::TCursor::HourGlass);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    app.SetCursor(framework::TCursor::HourGlass);
    app.SetCursor(framework::TCursor::Default);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(app.Cursor(), framework::TCursor::Default);
}

} // namespace
