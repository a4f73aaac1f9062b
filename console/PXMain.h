// The main window: three lists (alias, table, index), three rebuild buttons, the pack check
// box and four progress bars; the selection cascade and the rebuild runs.
#pragma once

#include "ff/TffDatabase.h"
#include "ff/TffTable.h"
#include "framework/Framework.h"

#include <cstdint>
#include <memory>

class QObject;
class RunFrame;

// The main window. Its fields are its components, in declaration order; all state of the
// selection lives in them. Handlers run on the user-interface thread, each connected through
// the handler guard: what they throw ends the handler and shows in the error box.
class TFrmPXMain : public framework::TForm {
    Q_OBJECT
public:
    // Builds the window and its controls, then runs FormCreate (an exception from it is shown
    // in the error box; the window is still made). Blocks while FormCreate talks to the
    // server. The caller owns the window.
    explicit TFrmPXMain(QWidget* parent = nullptr);
    ~TFrmPXMain() override;

    // ---- Components, in declaration order (owned by the window) ----
    framework::TComboBox* ComboBoxAlias;
    framework::TComboBox* ComboBoxTable;
    framework::TComboBox* ComboBoxIndex;
    framework::TBitBtn* BitBtnReIndexIt;
    framework::TProgressBar* ProgressGaugeIndex;
    std::unique_ptr<ff::TffDatabase> ffDatabase; // "ThingsToCome" in the automatic session
    std::unique_ptr<ff::TffTable> ffTable;       // works through ffDatabase
    framework::TLabel* LabelAlias;
    framework::TLabel* LabelTable;
    framework::TLabel* LabelIndex;
    framework::TLabel* LabelIndexDone;
    framework::TBitBtn* BitBtnReIndexTable;
    framework::TBitBtn* BitBtnReIndexAlias;
    framework::TLabel* LabelTableDone;
    framework::TProgressBar* ProgressGaugeTable;
    framework::TLabel* LabelAliasDone;
    framework::TProgressBar* ProgressGaugeAlias;
    framework::TCheckBox* CheckBoxPack;
    framework::TLabel* LabelTablePacked;
    framework::TProgressBar* ProgressBarPacked;

    // ---- Handlers (each takes the object that raised the event and does not use it) ----

    // Creation handler, run inside construction. Its last step fills the alias list.
    void FormCreate(QObject* Sender);
    // Key handler; sees every key before the focused control (key preview). Setting Key to 0
    // swallows the key.
    void FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    // Opening the alias list while it is empty (its listing failed: a logon cancelled, no
    // server reached) lists the aliases again, asking for the server and the logon again.
    void ComboBoxAliasDropDown(QObject* Sender);
    // The cascade: a choice in a list refills the lists below it from the server.
    void ComboBoxAliasClick(QObject* Sender);
    // Also called from code by the alias run, with ComboBoxTable as sender.
    void ComboBoxTableClick(QObject* Sender);
    void ComboBoxIndexClick(QObject* Sender);
    // The rebuild runs: they block until the server has finished every task they start.
    void BitBtnReIndexItClick(QObject* Sender);
    void BitBtnReIndexTableClick(QObject* Sender);
    void BitBtnReIndexAliasClick(QObject* Sender);

    // ---- Instance handshake ----
    // After the default handling, answers a second start: the identification query with
    // AppID; the restore by bringing the application forward; the hand-over by reading its atom,
    // closing an active form other than this window (a modal dialog ends as cancelled) and
    // bringing the application forward. Throws desktop::OSError when the atom cannot be read;
    // nothing is closed or brought forward then.
    void DefaultHandler(framework::TMessage& Message) override;

protected:
    // System commands from the window menu: the standard handling first, then the About item
    // (command 666) opens the About box.
    void WMSysCommand(framework::TMessage& Message) override;

private:
    void CreateControls();
    void CreateDatabaseComponents();
    // The creation step's listing: empties the alias list, lists the server's aliases into it
    // and enables it when it holds any. When the listing throws, the list is left empty but
    // enabled, so that opening it tries again; the exception goes on.
    void FillAliasList();

    // Pieces of the rebuild runs (they throw what the client throws).
    std::string SelectedTableName() const;
    // The frame is the run's own: the poll has the window drawn again as the desktop asks.
    void PollTask(RunFrame& frame, std::int32_t taskId, framework::TProgressBar* bar);
    void PackStep(RunFrame& frame, int indexCount);
    void IndexSteps(RunFrame& frame, int indexCount);
};

// The one main window, set by the start-up sequence while the window lives.
extern TFrmPXMain* FrmPXMain;
