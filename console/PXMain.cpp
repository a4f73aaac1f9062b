// The main window: its face (controls and window settings), the selection cascade and the
// rebuild runs.
#include "console/PXMain.h"

#include "aboutbox/KTAboutVersion.h"
#include "console/RunFrame.h"
#include "ff/Check.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/TffRebuildStatus.h"
#include "ff/TffSession.h"
#include "framework/WindowMenu.h"
#include "instance/HandshakeAnswer.h"
#include "wire/ResultCodes.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QPalette>
#include <QVariant>
#include <stdexcept>
#include <string>
#include <vector>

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

// The client's listings fill a list of 8-bit names; the lists show them.
QStringList ToItems(const std::vector<std::string>& names) {
    QStringList items;
    items.reserve(static_cast<qsizetype>(names.size()));
    for (const std::string& name : names)
        items << QString::fromStdString(name);
    return items;
}

// The server knows a table or an alias by its exact bytes, which need not be valid UTF-8
// (a file name from another system's code page). A list shows each name decoded and keeps
// its bytes beside it, so that the name sent back is the name the server listed.
void FillWithNames(framework::TComboBox* list, const std::vector<std::string>& names) {
    list->SetItems(ToItems(names));
    for (int i = 0; i < list->Count(); ++i)
        list->setItemData(i, QByteArray::fromStdString(names[static_cast<std::size_t>(i)]),
                          Qt::UserRole);
}

// The bytes of the selected name of a list filled by FillWithNames.
std::string SelectedName(const framework::TComboBox* list) {
    return list->currentData(Qt::UserRole).toByteArray().toStdString();
}

} // namespace

TFrmPXMain::TFrmPXMain(QWidget* parent) : framework::TForm(parent) {
    // The global reference names the window from the start of its construction, so that
    // FormCreate and what it calls can already reach it.
    if (FrmPXMain == nullptr)
        FrmPXMain = this;
    CreateControls();
    CreateDatabaseComponents();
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
    ComboBoxAlias->OnDropDown = [this](QObject* sender) { ComboBoxAliasDropDown(sender); };
    ConnectHandler(ComboBoxTable, &QComboBox::activated, this, &TFrmPXMain::ComboBoxTableClick);
    ConnectHandler(ComboBoxIndex, &QComboBox::activated, this, &TFrmPXMain::ComboBoxIndexClick);
    ConnectHandler(BitBtnReIndexIt, &QPushButton::clicked, this, &TFrmPXMain::BitBtnReIndexItClick);
    ConnectHandler(BitBtnReIndexTable, &QPushButton::clicked, this,
                   &TFrmPXMain::BitBtnReIndexTableClick);
    ConnectHandler(BitBtnReIndexAlias, &QPushButton::clicked, this,
                   &TFrmPXMain::BitBtnReIndexAliasClick);
}

void TFrmPXMain::CreateDatabaseComponents() {
    ffDatabase = std::make_unique<ff::TffDatabase>();
    ffDatabase->SetDatabaseName("ThingsToCome");
    ffDatabase->SetSessionName(ff::kAutomaticName);
    ffTable = std::make_unique<ff::TffTable>();
    ffTable->SetDatabaseName("ThingsToCome");
    ffTable->SetSessionName(ff::kAutomaticName);
    ffTable->SetTimeout(10000);
}

// =============================================================================================
// Creation and keys
// =============================================================================================

void TFrmPXMain::FormCreate(QObject*) {
    // The steps of the About box and of the instance handshake come first; the creation
    // step must stay last.

    // ---- About box: the window-menu item, always the very first step ----
    framework::GetSystemMenu(*this).AppendItem(kAboutCommand,
                                               QStringLiteral("&About ...\tShift+F1"));

    // ---- Instance handshake: register its three messages, and be found on the desktop as
    // TFrmPXMain (also while the creation step below waits in the client's dialogs) ----
    PrevInst::StartAnswering(*this);

    // ---- Creation step: fill the alias list (always the last step) ----
    FillAliasList();
}

void TFrmPXMain::FillAliasList() {
    ff::TffSession& session = ffDatabase->Session();
    // The listing empties the list before it connects, so a failure leaves it empty.
    ComboBoxAlias->Clear();
    std::vector<std::string> aliases;
    try {
        // The code of the alias request is not examined: a refusal leaves the list empty.
        (void)session.GetAliasNames(aliases);
    } catch (...) {
        // A logon cancelled at start-up, or a server not reached yet, must not leave a dead
        // window: the empty list stays usable, and opening it asks the server again
        // (ComboBoxAliasDropDown).
        ComboBoxAlias->setEnabled(true);
        throw;
    }
    FillWithNames(ComboBoxAlias, aliases);
    ComboBoxAlias->setEnabled(ComboBoxAlias->Count() > 0);
}

void TFrmPXMain::ComboBoxAliasDropDown(QObject*) {
    // Only a listing that failed leaves the alias list enabled and empty.
    if (ComboBoxAlias->Count() == 0)
        FillAliasList();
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
    PrevInst::AnswerHandshake(*this, Message);
}

// =============================================================================================
// The selection cascade
// =============================================================================================

// Each step does all its work whenever it runs (no comparison with the previous choice) and
// stops at the first call that throws, leaving done what it did before.

void TFrmPXMain::ComboBoxAliasClick(QObject*) {
    ffTable->SetTableName("");
    ffDatabase->SetActive(false);
    // The alias of an open database cannot change, hence closed first.
    ffDatabase->SetAliasName("");
    ComboBoxTable->Clear();
    ComboBoxTable->setEnabled(false);
    ComboBoxIndex->Clear();
    ComboBoxIndex->setEnabled(false);
    BitBtnReIndexIt->setEnabled(false);
    BitBtnReIndexTable->setEnabled(false);
    BitBtnReIndexAlias->setEnabled(false);
    if (ComboBoxAlias->ItemIndex() < 0)
        return;

    const std::string alias = SelectedName(ComboBoxAlias);
    ffDatabase->SetAliasName(alias);
    ffDatabase->SetActive(true);
    std::vector<std::string> tables;
    ffDatabase->Session().GetTableNames(alias, "", false, false, tables);
    FillWithNames(ComboBoxTable, tables);
    ComboBoxTable->setEnabled(ComboBoxTable->Count() > 0);
    BitBtnReIndexAlias->setEnabled(ComboBoxTable->Count() > 0);
}

void TFrmPXMain::ComboBoxTableClick(QObject*) {
    ffTable->SetTableName("");
    // Setting a name marks only the index definitions out of date; clearing both makes the
    // listing read the new table's fields too, which its index definitions refer to.
    ffTable->IndexDefs().Clear();
    ffTable->FieldDefs().Clear();
    ComboBoxIndex->Clear();
    ComboBoxIndex->setEnabled(false);
    BitBtnReIndexIt->setEnabled(false);
    BitBtnReIndexTable->setEnabled(false);
    if (ComboBoxTable->ItemIndex() < 0)
        return;

    ffTable->SetTableName(SelectedName(ComboBoxTable));
    std::vector<std::string> indexes;
    ffTable->GetIndexNames(indexes);
    // A list position is the server's index number, and the listing leaves out unnamed
    // indexes. Our server names every index (index 0 is named by the client, the others
    // carry the names of their SQLite indexes), but a table file made by other means could
    // hold an index named "". Then the positions would shift and a rebuild would hit the
    // wrong index, so the list is built from the definitions, with a stand-in name.
    const ff::TffIndexDefs& defs = ffTable->IndexDefs();
    if (indexes.size() != defs.Count()) {
        indexes.clear();
        for (const ff::TffIndexDef& def : defs)
            indexes.push_back(
                def.Name.empty() ? "(unnamed index " + std::to_string(def.Number) + ")" : def.Name);
    }
    ComboBoxIndex->SetItems(ToItems(indexes));
    ComboBoxIndex->setEnabled(ComboBoxIndex->Count() > 0);
    BitBtnReIndexTable->setEnabled(ComboBoxIndex->Count() > 0);
}

void TFrmPXMain::ComboBoxIndexClick(QObject*) {
    BitBtnReIndexIt->setEnabled(false);
    if (ComboBoxIndex->ItemIndex() >= 0)
        BitBtnReIndexIt->setEnabled(true);
}

// =============================================================================================
// The rebuild runs
// =============================================================================================

// A run blocks the user-interface thread from the click to its clean-up. The window is
// disabled first and enabled last, so no second run can start while one runs; the loop runs
// only in the one ProcessMessages at the start. The bars repaint as they are set, and between
// two answers of the server the frame draws what the desktop asks to be drawn again (a window
// uncovered), nothing else: input and close requests stay unhandled and are dropped after it. No
// run catches anything: the clean-up runs and the error goes on to the error box.

std::string TFrmPXMain::SelectedTableName() const {
    return SelectedName(ComboBoxTable).substr(0, ff::TffDatabase::kMaxTableNameLength);
}

void TFrmPXMain::PollTask(RunFrame& frame, std::int32_t taskId, framework::TProgressBar* bar) {
    // Back to back, without a pause: the server holds each answer back until the task moves.
    bool finished = false;
    ff::TffRebuildStatus status{};
    ff::Check(ff::DefaultSession().GetTaskStatus(taskId, finished, status));
    while (!finished) {
        bar->SetPosition(status.percentDone);
        frame.Repaint();
        ff::Check(ff::DefaultSession().GetTaskStatus(taskId, finished, status));
    }
}

void TFrmPXMain::PackStep(RunFrame& frame, int indexCount) {
    ProgressGaugeTable->SetMax(indexCount + 1);
    ProgressBarPacked->SetMax(100);
    ProgressBarPacked->SetPosition(0);
    std::int32_t taskId = -1;
    ff::Check(ffDatabase->PackTable(SelectedTableName(), taskId));
    PollTask(frame, taskId, ProgressBarPacked);
    // A finished pack shows a full bar: the last percentage polled is an answer from before the
    // end, and a part-filled bar reads as a pack that stopped part-way. A failed pack never
    // gets here and keeps the percentage it reached.
    ProgressBarPacked->SetPosition(ProgressBarPacked->Max());
    ProgressGaugeTable->StepBy(1);
}

void TFrmPXMain::IndexSteps(RunFrame& frame, int indexCount) {
    for (int i = 0; i < indexCount; ++i) {
        std::int32_t taskId = -1;
        ff::Check(ffDatabase->ReIndexTable(SelectedTableName(), i, taskId));
        PollTask(frame, taskId, ProgressGaugeIndex);
        ProgressGaugeIndex->SetPosition(ProgressGaugeIndex->Max());
        ProgressGaugeTable->StepBy(1);
    }
}

void TFrmPXMain::BitBtnReIndexItClick(QObject*) {
    RunFrame frame(*this, BitBtnReIndexIt,
                   {ComboBoxAlias, ComboBoxTable, ComboBoxIndex, BitBtnReIndexIt,
                    BitBtnReIndexTable, BitBtnReIndexAlias, CheckBoxPack});
    ProgressGaugeIndex->SetPosition(0);
    ProgressGaugeTable->SetPosition(0);
    ProgressGaugeAlias->SetPosition(0);
    framework::Application().ProcessMessages();

    std::int32_t taskId = -1;
    ff::Check(ffDatabase->ReIndexTable(SelectedTableName(), ComboBoxIndex->ItemIndex(), taskId));
    PollTask(frame, taskId, ProgressGaugeIndex);
    ProgressGaugeIndex->SetPosition(ProgressGaugeIndex->Max());
}

void TFrmPXMain::BitBtnReIndexTableClick(QObject*) {
    RunFrame frame(
        *this, BitBtnReIndexTable,
        {ComboBoxAlias, ComboBoxTable, BitBtnReIndexTable, BitBtnReIndexAlias, CheckBoxPack});
    const int indexCount = ComboBoxIndex->Count();
    ProgressGaugeIndex->SetPosition(0);
    ProgressGaugeTable->SetPosition(0);
    ProgressGaugeTable->SetMax(indexCount);
    ProgressGaugeAlias->SetPosition(0);
    framework::Application().ProcessMessages();

    if (CheckBoxPack->Checked())
        PackStep(frame, indexCount);
    IndexSteps(frame, indexCount);
    ProgressGaugeTable->SetPosition(ProgressGaugeTable->Max());
}

void TFrmPXMain::BitBtnReIndexAliasClick(QObject*) {
    RunFrame frame(*this, BitBtnReIndexAlias, {ComboBoxAlias, BitBtnReIndexAlias, CheckBoxPack});
    ProgressGaugeIndex->SetPosition(0);
    ProgressGaugeTable->SetPosition(0);
    ProgressGaugeAlias->SetPosition(0);
    const int tableCount = ComboBoxTable->Count();
    ProgressGaugeAlias->SetMax(tableCount);
    framework::Application().ProcessMessages();

    // A table the server may not change (PostgreSQL: another role's), or cannot pack online
    // when the alias packs online (PostgreSQL: no key, a materialized view, an unlogged table),
    // is passed over, not a reason to leave the rest of the alias undone; the user is told at
    // the end which and why, and what to run instead.
    std::vector<std::string> skipped;
    for (int t = 0; t < tableCount; ++t) {
        // Selecting by position raises no click; the run takes the table-choice step itself.
        ComboBoxTable->SetItemIndex(t);
        ComboBoxTableClick(ComboBoxTable);
        const int indexCount = ComboBoxIndex->Count();
        ProgressGaugeTable->SetPosition(0);
        ProgressGaugeTable->SetMax(indexCount);
        try {
            if (CheckBoxPack->Checked())
                PackStep(frame, indexCount);
            if (indexCount > 0)
                IndexSteps(frame, indexCount);
        } catch (const ff::EffDatabaseError& e) {
            if (e.ErrorCode() != wire::kTableReadOnly && e.ErrorCode() != wire::kCannotPackOnline)
                throw;
            // The reason names the alias and the table, and says why.
            skipped.push_back(e.Reason().empty() ? SelectedTableName() + ": " + e.ErrorText()
                                                 : e.Reason());
        }
        ProgressGaugeTable->SetPosition(ProgressGaugeTable->Max());
        ProgressGaugeAlias->StepBy(1);
    }
    ProgressGaugeAlias->SetPosition(ProgressGaugeAlias->Max());
    if (!skipped.empty()) {
        std::string text = "The alias run skipped " + std::to_string(skipped.size()) +
                           (skipped.size() == 1 ? " table" : " tables") +
                           " that the server may not change or cannot pack online; every other "
                           "table was done.";
        for (const auto& line : skipped)
            text += "\n" + line;
        throw std::runtime_error(text);
    }
}
