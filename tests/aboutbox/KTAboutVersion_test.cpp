// Tests of the About box: the Version view from our own resource and from fixtures, the
// Memory view, the view switch, closing and release.
#include "TestApp.h"
#include "VersionFixture.h"
#include "aboutbox/BevelPanel.h"
#include "aboutbox/KTAboutVersion.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

using aboutbox::Caption;
using aboutbox::CaptionLanguage;
using aboutbox::ShowVersionAbout;
using aboutbox::TFrmKTVersionAbout;
using aboutbox_test::Rows;
using aboutbox_test::VersionEntry;
using aboutbox_test::WhenBoxShows;

namespace {

using RowList = std::vector<std::pair<QString, QString>>;

// Drives the dialog both through ShowVersionAbout, which runs it modally, and as a local object
// whose click handlers are called directly. For the modal runs a callback is registered with
// WhenBoxShows first, because the call returns only after the box has closed. Expected rows are
// compared as caption and value pairs in display order. The recorded error boxes and the
// application's window icon are shared by the whole process, so the fixture clears the former and
// tests that set the icon put an empty one back.
class AboutBox : public ::testing::Test {
protected:
    // The list outlives a single test, so entries left by an earlier one would otherwise fail this
    // one in TearDown.
    void SetUp() override { aboutbox_test::ErrorBoxes().shown.clear(); }
    void TearDown() override {
        // Any error box still recorded fails the test, so a test that expects one must clear the
        // list itself. front() is evaluated only when the expectation fails, hence never on an
        // empty list.
        EXPECT_TRUE(aboutbox_test::ErrorBoxes().shown.empty())
            << "error box: " << aboutbox_test::ErrorBoxes().shown.front().second.toStdString();
        // No event loop runs between tests, so deletions that were posted are carried out here,
        // while owner still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Writes a PE fixture with these version entries and returns its path.
    static QString Fixture(const QString& name, const std::vector<VersionEntry>& entries,
                           bool varFileInfoFirst = false) {
        // The name is the file's identity within the fixture directory: a test that needs several
        // fixtures at once must give them different names.
        const QString path = aboutbox_test::FixtureDir().filePath(name);
        aboutbox_test::WriteFile(
            path, aboutbox_test::PeFile(
                      16, 1, aboutbox_test::VersionResourceBytes(entries, varFileInfoFirst)));
        return path;
    }

    // Parent of the boxes. Boxes that are locals of a test body are destroyed before this member;
    // if the parent went first, it would try to delete an object on the stack.
    QWidget owner;
};

// A missing picture gives an invalid QColor, which compares unequal to every real colour,
// including the red the tests look for.
QColor CentrePixel(const QLabel* image) {
    const QImage picture = image->pixmap().toImage();
    return picture.isNull() ? QColor()
                            : picture.pixelColor(picture.width() / 2, picture.height() / 2);
}

// In order of caption, not of resource key. "Homepage" and "E-Mail" appear only because the test
// passes labels for HTTP and SMTP, and "Developers" is a key shown as its own caption. Product
// name, description and file version have no row, since the labels above the list show them.
const RowList kOwnNineRows = {
    {"Company name", "The Corvane Project"},
    {"Copyrights", "Copyright © 2026 The Corvane Project"},
    {"Developers", "The Corvane developers"},
    {"E-Mail", "corvane@example.org"},
    {"Homepage", "https://corvane.example.org/"},
    {"Internal name", "aboutbox_test"},
    {"Legal trademarks", "Corvane™ is a name of The Corvane Project"},
    {"Original filename", "aboutbox_test"},
    {"Product version", CORVANE_TEST_VERSION},
};

} // namespace

TEST_F(AboutBox, MainWindowCallShowsOwnResourceInEnglish) {
    // Expectations inside the callback check nothing if it never runs, so the flag is tested after
    // the call.
    bool inspected = false;
    WhenBoxShows([&](TFrmKTVersionAbout* box) {
        inspected = true;
        EXPECT_EQ(box->parentWidget(), &owner);
        EXPECT_EQ(box->windowTitle(), "About - Corvane");
        EXPECT_EQ(box->LabelVersion->text(), CORVANE_TEST_VERSION);
        EXPECT_EQ(box->LabelProduct->text(), "Corvane");
        EXPECT_EQ(box->LabelDescription->text(), "Corvane program");
        EXPECT_EQ(box->LabelVersionTxt->text(), "Version");
        EXPECT_EQ(box->LabelProductTxt->text(), "Product name");
        EXPECT_EQ(box->LabelDescriptionTxt->text(), "Description");
        EXPECT_EQ(box->BitBtnMemory->text(), "&Memory");
        EXPECT_EQ(box->BitBtnOK->text(), "Ok");
        EXPECT_EQ(box->ListViewVersion->headerItem()->text(0), "Resource");
        EXPECT_EQ(box->ListViewVersion->headerItem()->text(1), "Value");
        EXPECT_EQ(Rows(box->ListViewVersion), kOwnNineRows);
        EXPECT_FALSE(box->ImageAppIcon->pixmap().isNull()) << "the executable's icon";
        // The two view buttons alternate: the one visible leads to the view not shown now.
        EXPECT_TRUE(box->BitBtnMemory->isVisible());
        EXPECT_FALSE(box->BitBtnVersion->isVisible());
    });
    ShowVersionAbout(&owner, {"HTTP=Homepage", "SMTP=E-Mail"}, true);
    EXPECT_TRUE(inspected);
}

TEST_F(AboutBox, CreationAloneIsDanishWithTheApplicationIcon) {
    QPixmap red(32, 32);
    red.fill(Qt::red);
    QApplication::setWindowIcon(QIcon(red));
    TFrmKTVersionAbout box(&owner);
    // Resetting the icon straight after construction keeps it from other tests. It also means that
    // the red pixel checked at the end can only come from a picture taken while the box was being
    // created.
    QApplication::setWindowIcon(QIcon());

    EXPECT_EQ(box.objectName(), "FrmKTVersionAbout");
    EXPECT_EQ(box.windowTitle(), "Om - Corvane");
    EXPECT_EQ(box.LabelProductTxt->text(), "Produkt navn");
    EXPECT_EQ(box.LabelDescriptionTxt->text(), "Beskrivelse");
    EXPECT_EQ(box.BitBtnMemory->text(), "&Hukommelse");
    EXPECT_EQ(box.ListViewVersion->headerItem()->text(0), "Ressource");
    EXPECT_EQ(box.ListViewVersion->headerItem()->text(1), QString::fromUtf8("Værdi"));
    EXPECT_EQ(box.ExecutableFile(), QCoreApplication::applicationFilePath());
    EXPECT_EQ(box.LabelVersion->text(), CORVANE_TEST_VERSION);
    // The translated captions change the sorting: "Firma navn" now follows "Developers", whereas
    // "Company name" came first in English. With no extra labels given, HTTP and SMTP stand under
    // their own keys.
    const RowList danish = {
        {"Developers", "The Corvane developers"},
        {"Firma navn", "The Corvane Project"},
        {"HTTP", "https://corvane.example.org/"},
        {"Internt navn", "aboutbox_test"},
        {"Kopirettigheder", "Copyright © 2026 The Corvane Project"},
        {"Originalt filnavn", "aboutbox_test"},
        {"Produkt version", CORVANE_TEST_VERSION},
        {"SMTP", "corvane@example.org"},
        {"Trade rettigheder", "Corvane™ is a name of The Corvane Project"},
    };
    EXPECT_EQ(Rows(box.ListViewVersion), danish);
    EXPECT_EQ(CentrePixel(box.ImageAppIcon), QColor(Qt::red));
}

TEST_F(AboutBox, RebuildsTheVersionViewOnlyForEnglishOrExtraLabels) {
    // After creation the image shows the application's icon; a rebuilt Version view puts the
    // executable's own icon back, which tells whether the view was built again.
    QPixmap red(32, 32);
    red.fill(Qt::red);
    QApplication::setWindowIcon(QIcon(red));
    // Each first row shows which captions were used. In the last case "Developers" becomes
    // "Udviklere" and sorts further down, so the Danish "Firma navn" moves to the top.
    static const struct {
        bool english;
        QStringList labels;
        bool rebuilt;
        const char* firstRow;
    } cases[] = {
        {false, {}, false, "Developers"},
        {true, {}, true, "Company name"},
        {false, {"Developers=Udviklere"}, true, "Firma navn"},
    };
    for (const auto& c : cases) {
        WhenBoxShows([&](TFrmKTVersionAbout* box) {
            // Red still in the centre means the picture from creation is untouched; any other
            // colour means the view was built again.
            EXPECT_EQ(CentrePixel(box->ImageAppIcon) != QColor(Qt::red), c.rebuilt)
                << "English " << c.english;
            // Stops the callback before topLevelItem(0) could return null and be dereferenced.
            // ASSERT leaves only the lambda, not the test.
            ASSERT_GT(box->ListViewVersion->topLevelItemCount(), 0);
            EXPECT_EQ(box->ListViewVersion->topLevelItem(0)->text(0), c.firstRow);
        });
        ShowVersionAbout(&owner, c.labels, c.english);
    }
    // Has to wait until after the loop, because each pass creates a new box that takes its picture
    // from this icon.
    QApplication::setWindowIcon(QIcon());
}

TEST_F(AboutBox, VersionViewEdgeCases) {
    // A missing FileVersion and an empty one differ: nullptr expects the "Not available" caption,
    // "" an empty label. In the label case, "HTTP=Homepage" sorts before "HTTP=Web", so Homepage
    // wins. In the duplicate case every entry keeps its row but shows the first value whose key
    // matches without regard to case: CompanyName gives "First" twice, and Developers and
    // developers both give "A" under the caption "Team".
    static const struct {
        const char* name;
        std::vector<VersionEntry> entries;
        QStringList extraLabels;
        const char* version; // LabelVersion; nullptr: the not-available caption
        const char* product;
        const char* description;
        RowList rows;
    } cases[] = {
        {"empty value gives no row",
         {{"CompanyName", ""}, {"Comments", "c"}, {"ProductName", "P"}},
         {},
         nullptr,
         "P",
         "",
         {{"Comments", "c"}}},
        {"empty FileVersion empties the version label",
         {{"FileVersion", ""}, {"FileDescription", "D"}},
         {},
         "",
         "",
         "D",
         {}},
        {"unknown key is its own caption",
         {{"Developers", "dev"}, {"Zeta", "z"}},
         {},
         nullptr,
         "",
         "",
         {{"Developers", "dev"}, {"Zeta", "z"}}},
        {"extra labels ignore case",
         {{"http", "h"}, {"Smtp", "s"}, {"OriginalFilename", "o"}},
         {"HTTP=Homepage", "smtp=E-Mail"},
         nullptr,
         "",
         "",
         {{"E-Mail", "s"}, {"Homepage", "h"}, {"Original filename", "o"}}},
        {"the fixed keys and the label keys match exactly",
         {{"fileversion", "9"}, {"productname", "p"}, {"filedescription", "d"}, {"comments", "c"}},
         {},
         nullptr,
         "",
         "",
         {{"comments", "c"}, {"filedescription", "d"}, {"fileversion", "9"}, {"productname", "p"}}},
        {"of two labels for one key, the line that sorts first wins",
         {{"HTTP", "h"}, {"SMTP", "s"}},
         {"HTTP=Web", "http=Homepage", "SMTP=Mail", "SMTP=E-Mail"},
         nullptr,
         "",
         "",
         {{"E-Mail", "s"}, {"Homepage", "h"}}},
        {"an empty label falls back to the key",
         {{"HTTP", "h"}},
         {"HTTP="},
         nullptr,
         "",
         "",
         {{"HTTP", "h"}}},
        {"duplicate entries show the first value",
         {{"CompanyName", "First"},
          {"ProductName", "One"},
          {"Developers", "A"},
          {"CompanyName", "Third"},
          {"developers", "B"},
          {"ProductName", "Two"}},
         {"DEVELOPERS=Team"},
         nullptr,
         "One",
         "",
         {{"Company name", "First"}, {"Company name", "First"}, {"Team", "A"}, {"Team", "A"}}},
    };
    // One box serves all the cases, so each also checks that nothing of the previous file remains
    // in the labels or the list.
    TFrmKTVersionAbout box(&owner);
    // Loading picks the language and applying puts it on the controls. The table expects English
    // captions, while a box starts out in Danish.
    box.LoadCaptions(CaptionLanguage::English);
    box.ApplyCaptions();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own file, edge0.exe, edge1.exe and so on.
        box.SetExecutableFile(Fixture(QStringLiteral("edge%1.exe").arg(n++), c.entries));
        // AddExtraLabel adds to the labels already there, so without this the lines of earlier
        // cases would still apply.
        box.ClearExtraLabels();
        for (const QString& line : c.extraLabels)
            box.AddExtraLabel(line);
        // Calling the handler rebuilds the view from the new file and labels without showing the
        // box.
        box.BitBtnVersionClick(box.BitBtnVersion);
        EXPECT_EQ(box.LabelVersion->text(), c.version ? c.version : "Not available");
        EXPECT_EQ(box.LabelProduct->text(), c.product);
        EXPECT_EQ(box.LabelDescription->text(), c.description);
        EXPECT_EQ(Rows(box.ListViewVersion), c.rows);
    }
}

TEST_F(AboutBox, ExtraLabelsStaySortedWithoutRegardToCase) {
    TFrmKTVersionAbout box(&owner);
    // The whole line is compared, not just the key, so the three HTTP lines are ordered by a, b,
    // Homepage. A case-sensitive sort would put "HTTP=Homepage" before "HTTP=a" and "http=b" after
    // "SMTP=E-Mail".
    for (const char* line : {"SMTP=E-Mail", "http=b", "HTTP=Homepage", "Developers=Dev", "HTTP=a"})
        box.AddExtraLabel(line);
    EXPECT_EQ(box.ExtraLabels(),
              QStringList({"Developers=Dev", "HTTP=a", "http=b", "HTTP=Homepage", "SMTP=E-Mail"}));
    box.ClearExtraLabels();
    EXPECT_TRUE(box.ExtraLabels().isEmpty());
}

TEST_F(AboutBox, UnreadableResourcesLeaveTheBoxOpenAndEmpty) {
    const QString notExecutable = aboutbox_test::FixtureDir().filePath("plain.txt");
    aboutbox_test::WriteFile(notExecutable, {'h', 'e', 'l', 'l', 'o'});
    const QString noVersion = aboutbox_test::FixtureDir().filePath("icononly.exe");
    // An executable whose one resource has type 14 instead of the 16 that Fixture uses, so there
    // is no version resource to find. The six bytes equal what GroupIconResource returns for empty
    // lists: a group with no images, hence no icon either.
    aboutbox_test::WriteFile(noVersion, aboutbox_test::PeFile(14, 1, {0, 0, 1, 0, 0, 0}));
    // The strings are present, but VarFileInfo comes before them; the box is expected to show none
    // of them.
    const QString varFirst =
        Fixture("varfirst.exe", {{"CompanyName", "x"}, {"FileVersion", "1"}}, true);
    const QString wrongRoot = [&] {
        std::vector<std::uint8_t> bytes = aboutbox_test::VersionResourceBytes({{"A", "b"}});
        // The root key starts after the 6-byte block header, and in UTF-16LE byte 6 is the low
        // byte of its first letter. Everything else in the block stays as it was.
        bytes[6] = 'v'; // "vS_VERSION_INFO": the root key must match exactly
        const QString path = aboutbox_test::FixtureDir().filePath("wrongroot.exe");
        aboutbox_test::WriteFile(path, aboutbox_test::PeFile(16, 1, bytes));
        return path;
    }();

    for (const QString& path : {QString(), QString("/nonexistent/corvane"), notExecutable,
                                noVersion, varFirst, wrongRoot}) {
        SCOPED_TRACE(path.toStdString());
        bool inspected = false;
        WhenBoxShows([&](TFrmKTVersionAbout* box) {
            // The box has already been filled from the running program, so pointing it at a bad
            // file must empty the labels and list but leave the picture. An equal cacheKey shows
            // that the same pixmap is still set, which comparing pixels could not.
            const qint64 picture = box->ImageAppIcon->pixmap().cacheKey();
            box->SetExecutableFile(path);
            box->BitBtnVersionClick(box->BitBtnVersion);
            inspected = true;
            EXPECT_EQ(box->ImageAppIcon->pixmap().cacheKey(), picture) << "no icon: kept";
            EXPECT_TRUE(box->isVisible());
            EXPECT_EQ(box->LabelVersion->text(), "Not available");
            EXPECT_EQ(box->LabelProduct->text(), "");
            EXPECT_EQ(box->LabelDescription->text(), "");
            EXPECT_EQ(box->ListViewVersion->topLevelItemCount(), 0);
            // The visible Memory button shows that the switch to the Version view was completed
            // despite the unreadable file.
            EXPECT_TRUE(box->BitBtnMemory->isVisible());
        });
        ShowVersionAbout(&owner, {}, true);
        EXPECT_TRUE(inspected);
    }
}

namespace {

// The grouping of 5 GiB and of the largest figure under the locale the test runs in.
struct LocaleCase {
    const char* lcAll;
    const char* fiveGiB;
    const char* max64;
};
const LocaleCase kLocales[] = {
    {"de_DE.UTF-8", "5.368.709.120", "18.446.744.073.709.551.615"},
    {"en_US.UTF-8", "5,368,709,120", "18,446,744,073,709,551,615"},
};

// The match is exact, so another spelling such as "de_DE.utf8" finds nothing. A null result means
// that no expected grouping is known, and callers must check for it.
const LocaleCase* CurrentLocale() {
    const QByteArray lcAll = qgetenv("LC_ALL");
    for (const auto& l : kLocales)
        if (lcAll == l.lcAll)
            return &l;
    return nullptr;
}

} // namespace

// Takes over the fixture unchanged. The separate name makes a suite of its own, which can be
// selected with a filter and run once for each locale.
class MemoryView : public AboutBox {};

TEST_F(MemoryView, SixRowsInOrderGroupedByTheUsersLocale) {
    const LocaleCase* locale = CurrentLocale();
    ASSERT_NE(locale, nullptr) << "run with LC_ALL set to one of the table's locales";
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    // Values chosen for the formatting: 4 GiB + 1 would show any rounding, 999 needs no separator,
    // 0 must still be printed, and the largest 64-bit value would come out as -1 if treated as
    // signed.
    const platform::MemoryStatus figures{5 * GiB, 4 * GiB + 1, 6 * GiB, 999, 0, ~std::uint64_t{0}};
    // These two come from the table as literal text, which checks the grouping independently. The
    // other two large figures are formatted with QLocale and check mainly the value and its row.
    const QString five = QString::fromUtf8(locale->fiveGiB);
    const QString max = QString::fromUtf8(locale->max64);
    const QString fourPlusOne = QLocale::system().toString(qulonglong{4 * GiB + 1});
    const QString six = QLocale::system().toString(qulonglong{6 * GiB});

    for (CaptionLanguage language : {CaptionLanguage::Danish, CaptionLanguage::English}) {
        TFrmKTVersionAbout box(&owner);
        box.LoadCaptions(language);
        box.ApplyCaptions();
        // Captures figures by reference, which is sound because figures is declared outside the
        // loop and outlives each box.
        box.SetMemorySource([&] { return figures; });
        box.BitBtnMemoryClick(box.BitBtnMemory);
        const bool english = language == CaptionLanguage::English;
        const RowList expected =
            english ? RowList{{"Total physical", five}, {"Available physical", fourPlusOne},
                              {"Total pagefile", six},  {"Available pagefile", "999"},
                              {"Total virtual", "0"},   {"Available virtual", max}}
                    : RowList{{"Fysisk total", five}, {"Fysisk ledig", fourPlusOne},
                              {"Sidefil total", six}, {"Sidefil ledig", "999"},
                              {"Virtuel total", "0"}, {"Virtuel ledig", max}};
        EXPECT_EQ(Rows(box.ListViewVersion), expected);
        EXPECT_EQ(box.ListViewVersion->headerItem()->text(0), english ? "Memory" : "Hukommelse");
        EXPECT_EQ(box.ListViewVersion->headerItem()->text(1), "Bytes");
        EXPECT_TRUE(box.ListViewVersion->topLevelItem(0)->textAlignment(1) & Qt::AlignRight);
        // The labels above the list keep what the Version view put there.
        EXPECT_EQ(box.LabelProduct->text(), "Corvane");
        EXPECT_TRUE(box.InMemoryView());
    }
}

TEST_F(MemoryView, RealFiguresAreFreshEachTime) {
    TFrmKTVersionAbout box(&owner);
    int taken = 0;
    // Counts the requests. Two rounds must give exactly two, so figures are taken anew for each
    // Memory view and the switch back to the Version view takes none.
    box.SetMemorySource([&] {
        ++taken;
        return platform::GlobalMemoryStatus();
    });
    for (int round = 0; round < 2; ++round) {
        box.BitBtnMemoryClick(box.BitBtnMemory);
        const RowList rows = Rows(box.ListViewVersion);
        ASSERT_EQ(rows.size(), 6u);
        bool ok = false;
        const QLocale locale = QLocale::system();
        // Parses the grouped text back with the system locale. ok starts as false, so a text that
        // cannot be read does not pass as a number.
        EXPECT_GT(locale.toULongLong(rows[0].second, &ok), 0u);
        EXPECT_TRUE(ok) << rows[0].second.toStdString();
        // Goes back so that the next round has to build the Memory view again.
        box.BitBtnVersionClick(box.BitBtnVersion);
    }
    EXPECT_EQ(taken, 2);
}

TEST_F(MemoryView, AFailureReachesTheErrorBox) {
    TFrmKTVersionAbout box(&owner);
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    box.SetMemorySource([]() -> platform::MemoryStatus {
        throw std::runtime_error("Cannot read /proc/meminfo: No such file or directory");
    });
    box.BitBtnMemory->click(); // through the framework's guard, as a user's click
    ASSERT_EQ(aboutbox_test::ErrorBoxes().shown.size(), 1u);
    // The box adds the closing full stop; the exception's own text has none.
    EXPECT_EQ(aboutbox_test::ErrorBoxes().shown[0],
              std::make_pair(QString("Corvane"),
                             QString("Cannot read /proc/meminfo: No such file or directory.")));
    // The error was expected, so it is removed before TearDown would report it.
    aboutbox_test::ErrorBoxes().shown.clear();
}

TEST_F(AboutBox, ViewSwitchMovesFocusToTheButtonTakingTheHiddenOnesPlace) {
    TFrmKTVersionAbout box(&owner);
    box.SetMemorySource([] { return platform::MemoryStatus{1, 2, 3, 4, 5, 6}; });
    box.show();
    QApplication::setActiveWindow(&box);
    // Key presses and focus changes depend on an active window, and activation may arrive later
    // than the request for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));

    // Focus on the button being hidden passes to the other one.
    box.BitBtnMemory->setFocus();
    // Space presses the focused button, so the switch happens while the button about to be hidden
    // holds the focus.
    QTest::keyClick(box.BitBtnMemory, Qt::Key_Space);
    EXPECT_TRUE(box.BitBtnVersion->isVisible());
    EXPECT_FALSE(box.BitBtnMemory->isVisible());
    EXPECT_EQ(box.focusWidget(), box.BitBtnVersion);
    EXPECT_EQ(box.ListViewVersion->topLevelItemCount(), 6);

    QTest::mouseClick(box.BitBtnVersion, Qt::LeftButton);
    EXPECT_TRUE(box.BitBtnMemory->isVisible());
    EXPECT_FALSE(box.BitBtnVersion->isVisible());
    EXPECT_EQ(box.focusWidget(), box.BitBtnMemory);
    EXPECT_EQ(box.ListViewVersion->headerItem()->text(0), "Ressource");

    // Focus elsewhere stays where it is.
    box.BitBtnOK->setFocus();
    // The handler is called directly because a mouse click could move the focus to the button
    // first, and then the focus would no longer be elsewhere.
    box.BitBtnMemoryClick(box.BitBtnMemory);
    EXPECT_EQ(box.focusWidget(), box.BitBtnOK);
    EXPECT_FALSE(box.BitBtnMemory->isVisible());
    box.BitBtnVersionClick(box.BitBtnVersion);
    EXPECT_EQ(box.focusWidget(), box.BitBtnOK);
    EXPECT_FALSE(box.BitBtnVersion->isVisible());
}

TEST_F(AboutBox, OkEnterAndEscCloseWithResultOne) {
    // Every way of closing must give 1, also Esc, for which a plain QDialog returns 0. Enter on
    // the focused Memory button must close the box too, although a dialog's push button would
    // normally take the key as its own click.
    static const struct {
        const char* how;
        std::function<void(TFrmKTVersionAbout*)> close;
    } cases[] = {
        {"Ok", [](TFrmKTVersionAbout* b) { QTest::mouseClick(b->BitBtnOK, Qt::LeftButton); }},
        {"Enter on the list",
         [](TFrmKTVersionAbout* b) {
             b->ListViewVersion->setFocus();
             QTest::keyClick(b->ListViewVersion, Qt::Key_Return);
         }},
        {"Enter on the Memory button's view",
         [](TFrmKTVersionAbout* b) {
             b->BitBtnMemoryClick(b->BitBtnMemory);
             QTest::keyClick(b, Qt::Key_Enter);
         }},
        {"Enter with the focus on the Memory button",
         [](TFrmKTVersionAbout* b) {
             b->BitBtnMemory->setFocus();
             QTest::keyClick(b->BitBtnMemory, Qt::Key_Return);
         }},
        {"Esc", [](TFrmKTVersionAbout* b) { QTest::keyClick(b, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TFrmKTVersionAbout box(&owner);
        // Queued before exec and run once its loop has started, since exec blocks until the box
        // closes. The references to box and c stay valid because both outlive that call.
        QTimer::singleShot(0, &box, [&] {
            QApplication::setActiveWindow(&box);
            c.close(&box);
        });
        // If the action fails to close the box, this ends the loop after 20 seconds with 99, so
        // the test fails instead of hanging. With the box as its context, the timer is dropped
        // when the box is destroyed and cannot touch a dead one.
        QTimer::singleShot(20000, &box, [&] { box.done(99); });
        EXPECT_EQ(box.exec(), 1);
    }
}

TEST_F(AboutBox, ReleasedWhenTheLoopRunsAfterClosing) {
    // A QPointer becomes null when its object is destroyed, so it can be tested safely after the
    // box is gone.
    QPointer<TFrmKTVersionAbout> seen;
    WhenBoxShows([&](TFrmKTVersionAbout* box) { seen = box; });
    ShowVersionAbout(&owner, {"HTTP=Homepage"}, true);
    ASSERT_FALSE(seen.isNull()) << "released at once, not posted";
    EXPECT_FALSE(seen->isVisible());
    // Carries out the posted deletion at once, in place of the event loop that would do so in the
    // running program.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(seen.isNull());

    // Each call makes a new box; one still open goes with its owner.
    auto owner2 = std::make_unique<QWidget>();
    QPointer<TFrmKTVersionAbout> second;
    // Fires inside the modal loop of the call below and deletes the owner while its box is open.
    // The box goes with it as a child, and ShowVersionAbout must still return normally.
    QTimer::singleShot(0, [&] {
        second = qobject_cast<TFrmKTVersionAbout*>(QApplication::activeModalWidget());
        owner2.reset();
    });
    ShowVersionAbout(owner2.get(), {}, false);
    EXPECT_TRUE(second.isNull());
}

TEST_F(AboutBox, LayoutAndFont) {
    TFrmKTVersionAbout box(&owner);
    EXPECT_EQ(box.size(), QSize(313, 325));
    // Equal limits mean the user cannot resize the box.
    EXPECT_EQ(box.minimumSize(), box.maximumSize());
    EXPECT_EQ(box.font().pixelSize(), 11);
    EXPECT_EQ(QFontInfo(box.LabelVersion->font()).family(), "Liberation Sans");
    // A size of -1 leaves the size unchecked, as for labels whose extent depends on their text and
    // font. Memory and Version have the same rectangle because only one of them is visible at a
    // time.
    static const struct {
        const char* name;
        QRect geometry;
    } cases[] = {
        {"PanelMain", {0, 0, 313, 325}},           {"PanelInfo", {8, 8, 297, 101}},
        {"LabelVersionTxt", {12, 12, -1, -1}},     {"LabelVersion", {100, 12, -1, -1}},
        {"LabelProductTxt", {12, 28, -1, -1}},     {"LabelProduct", {100, 28, -1, -1}},
        {"LabelDescriptionTxt", {12, 44, -1, -1}}, {"LabelDescription", {100, 44, 189, 29}},
        {"ImageAppIcon", {252, 12, 32, 32}},       {"PanelAdditionalInfo", {8, 112, 297, 161}},
        {"ListViewVersion", {8, 8, 281, 145}},     {"PanelButtons", {8, 276, 297, 41}},
        {"BitBtnOK", {151, 8, 137, 25}},           {"BitBtnMemory", {8, 8, 137, 25}},
        {"BitBtnVersion", {8, 8, 137, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looks the widgets up by object name, so renaming one breaks this test even if the member
        // keeps its name.
        auto* w = box.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr);
        // pos() counts from the parent widget, so (8, 8) for the list is measured within its panel
        // and not within the window.
        EXPECT_EQ(w->pos(), c.geometry.topLeft());
        if (c.geometry.width() > 0) {
            EXPECT_EQ(w->size(), c.geometry.size());
        }
    }
    for (QPushButton* b : {box.BitBtnOK, box.BitBtnMemory, box.BitBtnVersion})
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(box.BitBtnOK->isDefault());
    EXPECT_FALSE(box.ListViewVersion->header()->sectionsClickable());
    EXPECT_EQ(box.ListViewVersion->editTriggers(), QAbstractItemView::NoEditTriggers);
}
