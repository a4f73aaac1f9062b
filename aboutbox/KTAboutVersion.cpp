// The About box: layout, caption sets, the Version and Memory views, and ShowVersionAbout.
#include "aboutbox/KTAboutVersion.h"

#include "aboutbox/BevelPanel.h"
#include "aboutbox/ReadVersionInfo.h"
#include "aboutbox/Utility.h"
#include "framework/HandlerGuard.h"
#include "framework/TApplication.h"
#include "framework/TBitBtn.h"
#include "platform/ResourceIcon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QTreeWidget>
#include <algorithm>
#include <exception>

namespace aboutbox {

namespace {

// Builds a fixed-size dialog whose single list shows either version entries or memory figures. The
// constructor makes the controls, then FormCreate loads the captions, sets the file name and fills
// the Version view; the two view buttons later empty and refill the same list. Views take their
// texts from FCaptions, so it must be loaded first, while FExtraLabels names keys outside the
// fixed table. The view in force is recorded solely by whether BitBtnVersion is hidden.
// ShowVersionAbout creates a box, adjusts captions and extra labels, rebuilds the Version view
// when needed and runs the box modally.
constexpr int kRoleCount = static_cast<int>(Caption::Count);

// The caption set, one row per role in the order of Caption: English, Danish.
constexpr const char* kCaptionTable[kRoleCount][2] = {
    {"About", "Om"},
    {"Version", "Version"},
    {"Product name", "Produkt navn"},
    {"Description", "Beskrivelse"},
    {"&Version", "&Version"},
    {"&Memory", "&Hukommelse"},
    {"Ok", "Ok"},
    {"Resource", "Ressource"},
    {"Value", "Værdi"},
    {"Memory", "Hukommelse"},
    {"Bytes", "Bytes"},
    {"Not available", "Ikke tilgængelig"},
    {"Comments", "Kommentarer"},
    {"Company name", "Firma navn"},
    {"Internal name", "Internt navn"},
    {"Copyrights", "Kopirettigheder"},
    {"Legal trademarks", "Trade rettigheder"},
    {"Original filename", "Originalt filnavn"},
    {"Product version", "Produkt version"},
    {"Total physical", "Fysisk total"},
    {"Available physical", "Fysisk ledig"},
    {"Total pagefile", "Sidefil total"},
    {"Available pagefile", "Sidefil ledig"},
    {"Total virtual", "Virtuel total"},
    {"Available virtual", "Virtuel ledig"},
};

// The fixed key table of the Version view: version keys compared exactly, case included.
const struct {
    const char* key;
    Caption caption;
} kFixedKeys[] = {
    {"Comments", Caption::KeyComments},
    {"CompanyName", Caption::KeyCompanyName},
    {"InternalName", Caption::KeyInternalName},
    {"LegalCopyright", Caption::KeyLegalCopyright},
    {"LegalTrademarks", Caption::KeyLegalTrademarks},
    {"OriginalFilename", Caption::KeyOriginalFilename},
    {"ProductVersion", Caption::KeyProductVersion},
};

// A Name=value line's key: the text before its first "=" (the whole line when it has none).
QString KeyOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? line : line.left(eq);
}

// The value of the first line of `lines` whose key equals `key` without regard to case;
// empty when there is none. Lines without "=" have no key.
QString ValueOf(const QStringList& lines, const QString& key) {
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The split is at the first "=", so the line Comments=a=b has the value a=b. An absent key
        // and an empty value look the same to callers.
        if (eq >= 0 && QStringView(line).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return {};
}

QFont BoxFont() {
    // Arial 8 pt, 11 pixels at 96 dpi; fontconfig gives its metric twin Liberation Sans.
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    // 8 pt at 96 dpi is 8 * 96 / 72 = 10.67, rounded to 11. A size in pixels keeps the text in
    // step with the fixed pixel geometry of the controls.
    font.setPixelSize(11);
    return font;
}

// Labels other than LabelDescription size themselves to their text.
void SetAutoSizeText(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
}

QLabel* MakeLabel(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(left, top, width, height);
    // Several labels show text taken from a file's resource; plain text keeps Qt from interpreting
    // anything in it that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

BevelPanel* MakePanel(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* panel = new BevelPanel(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setGeometry(left, top, width, height);
    return panel;
}

QPushButton* MakeButton(QWidget* parent, const char* name, QStyle::StandardPixmap picture) {
    auto* button = new framework::TBitBtn(parent);
    button->setObjectName(QLatin1String(name));
    // Memory and Version share this rectangle, since one of them replaces the other;
    // CreateControls moves OK to the right of it.
    button->setGeometry(8, 8, 137, 25);
    button->setIcon(button->style()->standardIcon(picture));
    button->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take Enter. With this off, Enter goes to OK, the default button.
    button->setAutoDefault(false);
    return button;
}

QString ApplicationTitle() {
    // Without a TApplication instance the title falls back to Qt's display name.
    if (framework::TApplication* app = framework::TApplication::Instance())
        return app->Title();
    return QGuiApplication::applicationDisplayName();
}

} // namespace

TFrmKTVersionAbout::TFrmKTVersionAbout(QWidget* Owner)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FMemorySource(&platform::GlobalMemoryStatus) {
    setObjectName(QStringLiteral("FrmKTVersionAbout"));
    // The controls must exist before FormCreate runs, because it writes captions and rows into
    // them straight away.
    CreateControls();
    framework::RunGuarded([this] { FormCreate(this); });
}

TFrmKTVersionAbout::~TFrmKTVersionAbout() {
    FormDestroy(this);
}

void TFrmKTVersionAbout::CreateControls() {
    setFixedSize(313, 325);
    setFont(BoxFont());
    setSizeGripEnabled(false);
    QPalette pal = palette();
    // Panels created below inherit this palette and fill their background with its Window colour,
    // so the whole box takes the button colour.
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    PanelMain = MakePanel(this, "PanelMain", 0, 0, 313, 325);
    PanelMain->SetBevels(BevelPanel::Bevel::None, BevelPanel::Bevel::Lowered, 3);

    PanelInfo = MakePanel(PanelMain, "PanelInfo", 8, 8, 297, 101);
    LabelVersionTxt = MakeLabel(PanelInfo, "LabelVersionTxt", 12, 12, 38, 14);
    LabelVersion = MakeLabel(PanelInfo, "LabelVersion", 100, 12, 64, 14);
    LabelProductTxt = MakeLabel(PanelInfo, "LabelProductTxt", 12, 28, 63, 14);
    LabelProduct = MakeLabel(PanelInfo, "LabelProduct", 100, 28, 63, 14);
    LabelDescriptionTxt = MakeLabel(PanelInfo, "LabelDescriptionTxt", 12, 44, 56, 14);
    LabelDescription = MakeLabel(PanelInfo, "LabelDescription", 100, 44, 189, 29);
    LabelDescription->setWordWrap(true);
    ImageAppIcon = MakeLabel(PanelInfo, "ImageAppIcon", 252, 12, 32, 32);
    ImageAppIcon->setAlignment(Qt::AlignCenter);
    // A picture of another size is stretched to the label's 32 x 32 pixels.
    ImageAppIcon->setScaledContents(true);

    PanelAdditionalInfo = MakePanel(PanelMain, "PanelAdditionalInfo", 8, 112, 297, 161);
    ListViewVersion = new QTreeWidget(PanelAdditionalInfo);
    ListViewVersion->setObjectName(QStringLiteral("ListViewVersion"));
    ListViewVersion->setGeometry(8, 8, 281, 145);
    ListViewVersion->setColumnCount(2);
    ListViewVersion->setRootIsDecorated(false);
    ListViewVersion->setItemsExpandable(false);
    ListViewVersion->setUniformRowHeights(true);
    ListViewVersion->setSelectionMode(QAbstractItemView::SingleSelection);
    ListViewVersion->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewVersion->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Row order is decided by the code that adds rows: AddVersionRow inserts by caption, and the
    // memory figures keep a fixed order. Sorting by the widget would override both.
    ListViewVersion->setSortingEnabled(false);
    ListViewVersion->header()->setSectionsClickable(false);
    ListViewVersion->header()->setSectionsMovable(false);
    ListViewVersion->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    ListViewVersion->header()->setStretchLastSection(true);

    PanelButtons = MakePanel(PanelMain, "PanelButtons", 8, 276, 297, 41);
    BitBtnOK = MakeButton(PanelButtons, "BitBtnOK", QStyle::SP_DialogOkButton);
    BitBtnOK->setGeometry(151, 8, 137, 25);
    BitBtnOK->setDefault(true);
    BitBtnMemory = MakeButton(PanelButtons, "BitBtnMemory", QStyle::SP_DriveHDIcon);
    BitBtnVersion = MakeButton(PanelButtons, "BitBtnVersion", QStyle::SP_FileDialogInfoView);
    // An explicitly hidden Version button means the Version view is in force, so this sets the
    // state that InMemoryView reads.
    BitBtnVersion->hide();

    // Tab order: the list (panel 1), then OK, Memory, Version (panel 2); panel 0 holds no
    // control that takes focus.
    setTabOrder(ListViewVersion, BitBtnOK);
    setTabOrder(BitBtnOK, BitBtnMemory);
    setTabOrder(BitBtnMemory, BitBtnVersion);

    // The result 1 equals QDialog::Accepted; keyPressEvent gives the same result for Esc.
    connect(BitBtnOK, &QPushButton::clicked, this, [this] { done(1); });
    framework::ConnectHandler(BitBtnVersion, &QPushButton::clicked, this,
                              &TFrmKTVersionAbout::BitBtnVersionClick);
    framework::ConnectHandler(BitBtnMemory, &QPushButton::clicked, this,
                              &TFrmKTVersionAbout::BitBtnMemoryClick);
}

// The order matters: BitBtnVersionClick reads the captions, looks keys up in the extra-label list
// and opens FExeFileName, so all three are set before it is called.
void TFrmKTVersionAbout::FormCreate(QObject*) {
    CenterForm(this);
    FExtraLabels = std::make_unique<QStringList>();
    LoadCaptions(CaptionLanguage::Danish);
    ApplyCaptions();
    FExeFileName = QCoreApplication::applicationFilePath();
    BitBtnVersionClick(BitBtnVersion);
    // The Version view has put the executable's first icon here; after creation the image
    // shows the application's icon. An application without an icon leaves the picture.
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull())
        ImageAppIcon->setPixmap(appIcon.pixmap(32, 32));
}

void TFrmKTVersionAbout::FormDestroy(QObject*) {
    FExtraLabels.reset();
}

// The role is used directly as a row number, so the enum and the table must change together. A
// role inserted in the middle of Caption without its row would shift the texts of the roles after
// it. The table is decoded as UTF-8 because the Danish column holds letters outside ASCII.
QString TFrmKTVersionAbout::CaptionOf(CaptionLanguage language, Caption role) {
    const int column = language == CaptionLanguage::English ? 0 : 1;
    return QString::fromUtf8(kCaptionTable[static_cast<int>(role)][column]);
}

void TFrmKTVersionAbout::LoadCaptions(CaptionLanguage language) {
    for (int role = 0; role < kRoleCount; ++role)
        FCaptions[role] = CaptionOf(language, static_cast<Caption>(role));
}

// Rows already in the list and the "Not available" text keep the language they were made in.
// Changing the language therefore also takes a rebuild of the view, as ShowVersionAbout does.
void TFrmKTVersionAbout::ApplyCaptions() {
    setWindowTitle(CaptionText(Caption::Title) + QStringLiteral(" - ") + ApplicationTitle());
    SetAutoSizeText(LabelVersionTxt, CaptionText(Caption::VersionLabel));
    SetAutoSizeText(LabelProductTxt, CaptionText(Caption::ProductLabel));
    SetAutoSizeText(LabelDescriptionTxt, CaptionText(Caption::DescriptionLabel));
    BitBtnVersion->setText(CaptionText(Caption::VersionButton));
    BitBtnMemory->setText(CaptionText(Caption::MemoryButton));
    BitBtnOK->setText(CaptionText(Caption::OkButton));
    if (ListViewVersion->columnCount() >= 2) {
        const bool memory = InMemoryView();
        ListViewVersion->setHeaderLabels(
            {CaptionText(memory ? Caption::MemoryColumn : Caption::ResourceColumn),
             CaptionText(memory ? Caption::BytesColumn : Caption::ValueColumn)});
    }
}

bool TFrmKTVersionAbout::InMemoryView() const {
    // isHidden reports an explicit hide, so the answer is right even before the box is on screen.
    // isVisible would be false for both buttons at that point.
    return !BitBtnVersion->isHidden();
}

void TFrmKTVersionAbout::ClearExtraLabels() {
    // FormCreate makes the list and FormDestroy drops it; the extra-label methods dereference it
    // without a check and are valid only between the two.
    FExtraLabels->clear();
}

void TFrmKTVersionAbout::AddExtraLabel(const QString& line) {
    // Sorted without regard to case; an equal line goes behind those already there.
    const auto at = std::upper_bound(
        FExtraLabels->begin(), FExtraLabels->end(), line,
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    // Whole lines are compared, so labels decide the order among equal keys. After adding Build=Nr
    // and then Build=Kode, Build=Kode stands first and is the one ExtraLabelFor finds.
    FExtraLabels->insert(at, line);
}

QString TFrmKTVersionAbout::ExtraLabelFor(const QString& key) const {
    return ValueOf(*FExtraLabels, key);
}

void TFrmKTVersionAbout::SetMemorySource(MemorySource source) {
    // An empty function restores the platform's figures, so FMemorySource can be called without a
    // check. Rows already shown stay until the Memory view is next built.
    FMemorySource = source ? std::move(source) : MemorySource(&platform::GlobalMemoryStatus);
}

void TFrmKTVersionAbout::SwitchButtons(QPushButton* show, QPushButton* hide) {
    // Focus never stays on the button being hidden: it passes to the one taking its place.
    show->show();
    // The focus has to move before the hide, since Qt passes the focus of a widget being hidden to
    // the next one in the tab order. It also has to follow the show, because a hidden button
    // cannot take it at once.
    if (focusWidget() == hide)
        show->setFocus(Qt::OtherFocusReason);
    hide->hide();
}

void TFrmKTVersionAbout::SetUpList(bool versionView) {
    ListViewVersion->clear();
    ListViewVersion->setHeaderLabels(
        {CaptionText(versionView ? Caption::ResourceColumn : Caption::MemoryColumn),
         CaptionText(versionView ? Caption::ValueColumn : Caption::BytesColumn)});
    const Qt::Alignment valueAlign =
        (versionView ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter;
    // The heading of column 1 follows its cells: text to the left, byte counts to the right.
    ListViewVersion->headerItem()->setTextAlignment(1, valueAlign);
}

void TFrmKTVersionAbout::AddVersionRow(const QString& caption, const QString& value) {
    // The Version view keeps its rows sorted by caption with the locale's text comparison;
    // a row equal to others goes behind them.
    int at = 0;
    int count = ListViewVersion->topLevelItemCount();
    // Binary search: rows before `at` sort no later than the caption, and `count` rows from `at`
    // on are still undecided. With rows B, D, F and caption E, half = 1 finds D, giving at = 2 and
    // count = 1; then F is later, count becomes 0 and E goes in at 2.
    while (count > 0) {
        const int half = count / 2;
        if (QString::localeAwareCompare(ListViewVersion->topLevelItem(at + half)->text(0),
                                        caption) <= 0) {
            at += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    auto* item = new QTreeWidgetItem({caption, value});
    item->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
    // The list owns the item from here on and deletes it when SetUpList clears the rows.
    ListViewVersion->insertTopLevelItem(at, item);
}

bool TFrmKTVersionAbout::ReadVersionEntries() {
    try {
        // A file without a readable version resource gives an empty list, not an error. The method
        // then returns true and the labels keep the defaults set by BitBtnVersionClick.
        std::vector<std::string> read =
            ReadVersionInfo(QFile::encodeName(FExeFileName).toStdString());
        QStringList entries;
        entries.reserve(static_cast<qsizetype>(read.size()));
        for (const std::string& line : read)
            entries.append(QString::fromStdString(line));
        read.clear();

        // The inner try keeps an icon failure away from the outer one, which would make the whole
        // view start over.
        try {
            const QIcon icon = platform::ExecutableIcon(FExeFileName);
            if (!icon.isNull())
                ImageAppIcon->setPixmap(icon.pixmap(32, 32));
        } catch (...) {
            // No icon: the image keeps its picture.
        }

        for (const QString& line : entries) {
            const QString key = KeyOf(line);
            // The value is that of the first line whose key matches without regard to case, not
            // necessarily this line's own. With Comments=a and Comments=b, both rows show a.
            const QString value = ValueOf(entries, key);
            // These three keys go to the labels above the list, and an empty value blanks its
            // label. Other keys become rows, and those with an empty value are left out.
            if (key == QLatin1String("FileDescription")) {
                LabelDescription->setText(value);
            } else if (key == QLatin1String("ProductName")) {
                SetAutoSizeText(LabelProduct, value);
            } else if (key == QLatin1String("FileVersion")) {
                SetAutoSizeText(LabelVersion, value);
            } else if (!value.isEmpty()) {
                QString caption;
                // The caption comes from the fixed table first, then from the extra labels, then
                // from the key itself. An extra label for ProductVersion therefore has no effect,
                // since the fixed table already names it.
                for (const auto& fixed : kFixedKeys) {
                    if (key == QLatin1String(fixed.key)) {
                        caption = CaptionText(fixed.caption);
                        break;
                    }
                }
                if (caption.isEmpty())
                    caption = ExtraLabelFor(key);
                if (caption.isEmpty())
                    caption = key;
                AddVersionRow(caption, value);
            }
        }
        return true;
    } catch (...) {
        // False tells BitBtnVersionClick to start over; rows added before the error are still in
        // the list.
        return false;
    }
}

void TFrmKTVersionAbout::BitBtnVersionClick(QObject*) {
    // A caught error makes the view start over; a file that fails every time would fail
    // again, so the attempts are bounded and the last one's state is what stays shown.
    for (int attempt = 1; attempt <= kVersionAttempts; ++attempt) {
        // Each attempt resets the buttons, labels and list, so rows from a failed attempt do not
        // appear twice.
        SwitchButtons(BitBtnMemory, BitBtnVersion);
        SetAutoSizeText(LabelVersion, CaptionText(Caption::NotAvailable));
        SetAutoSizeText(LabelProduct, QString());
        LabelDescription->clear();
        SetUpList(true);
        if (ReadVersionEntries())
            return;
    }
}

void TFrmKTVersionAbout::BitBtnMemoryClick(QObject*) {
    SwitchButtons(BitBtnVersion, BitBtnMemory);
    SetUpList(false);
    // The view is switched before the figures are fetched, so a source that throws leaves the
    // Memory headings over an empty list.
    const platform::MemoryStatus status = FMemorySource();
    const struct {
        Caption caption;
        std::uint64_t bytes;
    } rows[] = {
        {Caption::MemoryTotalPhys, status.TotalPhys},
        {Caption::MemoryAvailPhys, status.AvailPhys},
        {Caption::MemoryTotalPageFile, status.TotalPageFile},
        {Caption::MemoryAvailPageFile, status.AvailPageFile},
        {Caption::MemoryTotalVirtual, status.TotalVirtual},
        {Caption::MemoryAvailVirtual, status.AvailVirtual},
    };
    // The user's locale groups the digits, whatever language the captions are in.
    const QLocale locale = QLocale::system();
    for (const auto& row : rows) {
        auto* item = new QTreeWidgetItem(
            {CaptionText(row.caption), locale.toString(static_cast<qulonglong>(row.bytes))});
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        ListViewVersion->addTopLevelItem(item);
    }
}

void TFrmKTVersionAbout::keyPressEvent(QKeyEvent* event) {
    // Esc closes the box as OK does (modal result 1); Enter reaches OK as the default button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // QDialog's own handling of Esc would reject the box with result 0.
        done(1);
        return;
    }
    QDialog::keyPressEvent(event);
}

void ShowVersionAbout(QWidget* Owner, const QStringList& ExtraLabels, bool English) {
    // The owner may be destroyed while exec runs its event loop, taking the box with it. The
    // QPointer then becomes null and the release below does nothing.
    QPointer<TFrmKTVersionAbout> box = new TFrmKTVersionAbout(Owner);
    // The release is posted whatever happens while the box is filled and shown.
    struct PostedRelease {
        // A reference is enough: `release` is declared after `box`, so it is destroyed first,
        // while the pointer still exists.
        QPointer<TFrmKTVersionAbout>& box;
        ~PostedRelease() {
            if (box)
                box->deleteLater();
        }
    } release{box};

    if (English) {
        box->LoadCaptions(CaptionLanguage::English);
        box->ApplyCaptions();
    }
    box->ClearExtraLabels();
    for (const QString& line : ExtraLabels)
        box->AddExtraLabel(line);
    // The constructor has already filled the view with Danish captions and no extra labels; that
    // result stands unless either has changed.
    if (English || !ExtraLabels.isEmpty())
        box->BitBtnVersionClick(box->BitBtnVersion);
    box->exec();
}

} // namespace aboutbox
