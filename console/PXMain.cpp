// The main window: its face (controls and window settings), the selection cascade and the
// rebuild runs.
#include "console/PXMain.h"

#include "instance/ApplicationForward.h"
#include "instance/PrevInst.h"
#include "platform/Desktop.h"

#include "aboutbox/KTAboutVersion.h"
#include "framework/WindowMenu.h"

#include <QGuiApplication>
#include <QPalette>

TFrmPXMain* FrmPXMain = nullptr;

using framework::ConnectHandler;

// =============================================================================================
// Construction: the window's face
// =============================================================================================

namespace {

// Where a control sits in the client area, and what it shows.
struct ControlPlace {
    int left, top, width, height;
    const char* caption;
    const char* accessibleName;
};

template <typename Control>
Control* Place(Control* control, const char* name, const ControlPlace& place) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(place.left, place.top, place.width, place.height);
    control->setAccessibleName(QString::fromLatin1(place.accessibleName));
    return control;
}

framework::TLabel* MakeLabel(QWidget* client, const char* name, const ControlPlace& place) {
    auto* label = Place(new framework::TLabel(client), name, place);
    label->SetCaption(QString::fromLatin1(place.caption));
    // Labels are sized to their text and end at the column's edge; with the font's own
    // widths that is the place given above.
    label->AdjustWidthToText();
    return label;
}

framework::TBitBtn* MakeButton(QWidget* client, const char* name, const ControlPlace& place) {
    auto* button = Place(new framework::TBitBtn(client), name, place);
    button->setText(QString::fromLatin1(place.caption));
    button->setEnabled(false);
    return button;
}

framework::TComboBox* MakeList(QWidget* client, const char* name, const ControlPlace& place) {
    auto* list = Place(new framework::TComboBox(client), name, place);
    list->setEnabled(false);
    return list;
}

framework::TProgressBar* MakeBar(QWidget* client, const char* name, const ControlPlace& place) {
    return Place(new framework::TProgressBar(client), name, place);
}

// The About box: the window-menu item's command, and how the main window opens the box.
constexpr std::uintptr_t kAboutCommand = 666;

void ShowAbout(QWidget* mainWindow) {
    aboutbox::ShowVersionAbout(
        mainWindow, {QStringLiteral("HTTP=Homepage"), QStringLiteral("SMTP=E-Mail")}, true);
}

} // namespace

TFrmPXMain::TFrmPXMain(QWidget* parent) : framework::TForm(parent) {
    // The global reference names the window from the start of its construction, so that
    // FormCreate and what it calls can already reach it.
    if (FrmPXMain == nullptr)
        FrmPXMain = this;
    CreateControls();
    OnCreate = [this](QObject* sender) { FormCreate(sender); };
    OnKeyDown = [this](QObject* sender, int& key, Qt::KeyboardModifiers shift) {
        FormKeyDown(sender, key, shift);
    };
    DoCreate();
}

TFrmPXMain::~TFrmPXMain() {
    if (FrmPXMain == this)
        FrmPXMain = nullptr;
}

void TFrmPXMain::CreateControls() {
    setObjectName(QStringLiteral("FrmPXMain"));
    setWindowTitle(QStringLiteral("Corvane"));
    // Single frame, not resizable (fixed size below), minimise box, no maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    SetBorderWidth(3);
    SetClientSize(385, 177);
    SetCentreOnFirstShow(true);
    SetKeyPreview(true);
    setFont(framework::FormFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    QWidget* client = Client();
    // Rows from top to bottom; labels end at x 72, four pixels left of the column at 76.
    LabelAlias = MakeLabel(client, "LabelAlias", {50, 4, 22, 13, "&Alias", "Alias"});
    ComboBoxAlias = MakeList(client, "ComboBoxAlias", {76, 0, 309, 21, "", "Alias list"});
    LabelTable = MakeLabel(client, "LabelTable", {45, 28, 27, 13, "&Table", "Table"});
    ComboBoxTable = MakeList(client, "ComboBoxTable", {76, 24, 309, 21, "", "Table list"});
    LabelIndex = MakeLabel(client, "LabelIndex", {46, 52, 26, 13, "&Index", "Index"});
    ComboBoxIndex = MakeList(client, "ComboBoxIndex", {76, 48, 309, 21, "", "Index list"});
    CheckBoxPack = Place(new framework::TCheckBox(client), "CheckBoxPack",
                         {0, 76, 73, 17, "Pack table", "Pack table"});
    CheckBoxPack->setText(QStringLiteral("Pack table"));
    BitBtnReIndexIt =
        MakeButton(client, "BitBtnReIndexIt",
                   {76, 72, 121, 25, "&Rebuild selected index", "Rebuild selected index"});
    BitBtnReIndexTable = MakeButton(client, "BitBtnReIndexTable",
                                    {196, 72, 97, 25, "Rebuild table", "Rebuild table"});
    BitBtnReIndexAlias = MakeButton(client, "BitBtnReIndexAlias",
                                    {292, 72, 93, 25, "Rebuild alias", "Rebuild alias"});
    LabelIndexDone =
        MakeLabel(client, "LabelIndexDone", {19, 100, 53, 13, "Index done", "Index done"});
    ProgressGaugeIndex =
        MakeBar(client, "ProgressGaugeIndex", {76, 100, 309, 17, "", "Index done"});
    LabelTablePacked =
        MakeLabel(client, "LabelTablePacked", {6, 120, 66, 13, "Table packed", "Table packed"});
    ProgressBarPacked =
        MakeBar(client, "ProgressBarPacked", {76, 120, 309, 17, "", "Table packed"});
    LabelTableDone =
        MakeLabel(client, "LabelTableDone", {18, 140, 54, 13, "Table done", "Table done"});
    ProgressGaugeTable =
        MakeBar(client, "ProgressGaugeTable", {76, 140, 309, 17, "", "Table done"});
    LabelAliasDone =
        MakeLabel(client, "LabelAliasDone", {23, 160, 49, 13, "Alias done", "Alias done"});
    ProgressGaugeAlias =
        MakeBar(client, "ProgressGaugeAlias", {76, 160, 309, 17, "", "Alias done"});

    // Tab order: lists 0-2, buttons 3, 5, 6, check box 9. The bars (4, 7, 8, 10) take no
    // focus and are passed over, so they stay out of the chain.
    QWidget* const tabOrder[] = {ComboBoxAlias,   ComboBoxTable,      ComboBoxIndex,
                                 BitBtnReIndexIt, BitBtnReIndexTable, BitBtnReIndexAlias,
                                 CheckBoxPack};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

    ConnectHandler(ComboBoxAlias, &QComboBox::activated, this, &TFrmPXMain::ComboBoxAliasClick);
    ConnectHandler(ComboBoxTable, &QComboBox::activated, this, &TFrmPXMain::ComboBoxTableClick);
    ConnectHandler(ComboBoxIndex, &QComboBox::activated, this, &TFrmPXMain::ComboBoxIndexClick);
    ConnectHandler(BitBtnReIndexIt, &QPushButton::clicked, this, &TFrmPXMain::BitBtnReIndexItClick);
    ConnectHandler(BitBtnReIndexTable, &QPushButton::clicked, this,
                   &TFrmPXMain::BitBtnReIndexTableClick);
    ConnectHandler(BitBtnReIndexAlias, &QPushButton::clicked, this,
                   &TFrmPXMain::BitBtnReIndexAliasClick);
}

// =============================================================================================
// Creation and keys
// =============================================================================================

void TFrmPXMain::FormCreate(QObject*) {
    // Steps of the window menu and of the instance handshake go here, before the creation
    // step, which must stay last.

    // ---- About box: the window-menu item, always the very first step ----
    framework::GetSystemMenu(*this).AppendItem(kAboutCommand,
                                               QStringLiteral("&About ...\tShift+F1"));

    // ---- Instance handshake: register its three messages ----
    PrevInst::wm_KTAppGetID = desktop::registerWindowMessage(PrevInst::kGetIDName);
    PrevInst::wm_KTAppRestore = desktop::registerWindowMessage(PrevInst::kRestoreName);
    PrevInst::wm_KTAppPrevInstParm = desktop::registerWindowMessage(PrevInst::kPrevInstParmName);

    // ---- Creation step: fill the alias list ----
}

void TFrmPXMain::FormKeyDown(QObject*, int& Key, Qt::KeyboardModifiers Shift) {
    // ---- About box: Shift+F1 exactly (no Alt, no Ctrl, no mouse button down) ----
    const Qt::KeyboardModifiers held =
        Shift & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (Key == Qt::Key_F1 && held == Qt::ShiftModifier &&
        QGuiApplication::mouseButtons() == Qt::NoButton) {
        Key = 0;
        ShowAbout(this);
    }
}

// ---- About box: the window-menu item's command ----
void TFrmPXMain::WMSysCommand(framework::TMessage& Message) {
    framework::TForm::WMSysCommand(Message);
    if (Message.WParam == kAboutCommand)
        ShowAbout(this);
}

// ---- Instance handshake: the answering side ----
void TFrmPXMain::DefaultHandler(framework::TMessage& Message) {
    framework::TForm::DefaultHandler(Message);
    // A failed registration leaves 0 in a message number; 0 is never a handshake message.
    if (Message.Msg == 0)
        return;
    if (Message.Msg == PrevInst::wm_KTAppGetID) {
        Message.Result = PrevInst::AppID;
    } else if (Message.Msg == PrevInst::wm_KTAppRestore) {
        PrevInst::BringApplicationForward(this);
    } else if (Message.Msg == PrevInst::wm_KTAppPrevInstParm) {
        char text[260];
        const std::size_t length = desktop::globalGetAtomName(
            static_cast<desktop::Atom>(Message.WParam & 0xFFFF), text, sizeof text);
        if (length == 0)
            desktop::raiseLastOSError();
        // The handed-over command line is read but not acted on: the program has no
        // command-line options of its own.
        [[maybe_unused]] const std::string parameters(text, length);
        if (QWidget* active = PrevInst::ActiveForm(); active != nullptr && active != this)
            active->close();
        PrevInst::BringApplicationForward(this);
    }
}

// =============================================================================================
// The selection cascade
// =============================================================================================

void TFrmPXMain::ComboBoxAliasClick(QObject*) {}

void TFrmPXMain::ComboBoxTableClick(QObject*) {}

void TFrmPXMain::ComboBoxIndexClick(QObject*) {}

// =============================================================================================
// The rebuild runs
// =============================================================================================

void TFrmPXMain::BitBtnReIndexItClick(QObject*) {}

void TFrmPXMain::BitBtnReIndexTableClick(QObject*) {}

void TFrmPXMain::BitBtnReIndexAliasClick(QObject*) {}
