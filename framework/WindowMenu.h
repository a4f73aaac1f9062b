// The form's own window menu, standing in for the desktop's system menu, which Linux window
// managers do not let programs extend.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <cstdint>
#include <functional>

class QAction;
class QMenu;
class QWidget;

namespace framework {

class TForm;

// A window menu for one top-level form, opened by Alt+Space (at the client area's top-left
// corner; the key never reaches a control, and does nothing while a TForm is disabled) and by a
// right click on the window's background (the form itself, its labels and
// its plain panels). It holds Restore, Move, Size, Minimise, Maximise and Close; Size and
// Maximise are disabled because our forms are fixed, Restore is enabled only while the form
// is minimised or maximised, Move and Minimise only while it is not. Choosing any item sends
// its command (framework/TMessage.h) to the command sink, which is the form's system-command
// handler; that handler does the standard handling (StandardCommand) first. Items appended by
// code work the same way. The menu is a QMenu named "WindowMenu", a child of the form that goes
// with it; each item carries its command as its data. GUI thread only.
class WindowMenu : public QObject {
    Q_OBJECT
public:
    // Receives the command of a chosen item. Called on the GUI thread from the menu's
    // action; what it throws is shown in the error box (handler guard).
    using CommandSink = std::function<void(std::uintptr_t command)>;

    // Attaches a window menu to `form` (not null; must outlive nothing: the menu is its
    // child). An empty sink means the standard handling alone.
    WindowMenu(QWidget* form, CommandSink sink);
    ~WindowMenu() override;

    // Appends a text item that sends `command`. A tab in `text` separates the caption from a
    // shortcut text shown right-aligned ("&About ...\tShift+F1"). The menu owns the item.
    void AppendItem(std::uintptr_t command, const QString& text);

    // Updates the standard items to the form's state and opens the menu at `globalPos`.
    // Does not block: the choice arrives later through the sink.
    void Popup(const QPoint& globalPos);

    // Sends `command` to the sink as a chosen item does (through the handler guard).
    void SendCommand(std::uintptr_t command);

    // The standard handling of a system command for `form`: restore, move (the desktop's
    // interactive move, where the platform offers one), minimise, close. Size and maximise do
    // nothing on our fixed forms. The low four bits of the command are ignored. Returns true
    // when the command is a standard one. Does not block; throws nothing of its own.
    static bool StandardCommand(QWidget* form, std::uintptr_t command);

    // The window menu attached to `form`, or nullptr.
    static WindowMenu* Of(const QWidget* form);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void UpdateStandardItems();
    QAction* AddItem(std::uintptr_t command, const QString& text);
    bool IsBackground(const QPoint& formPos) const;
    bool InForm(QObject* object) const;

    QWidget* form_;
    CommandSink sink_;
    QMenu* menu_;
    QAction* restore_ = nullptr;
    QAction* move_ = nullptr;
    QAction* size_ = nullptr;
    QAction* minimise_ = nullptr;
    QAction* maximise_ = nullptr;
    QAction* close_ = nullptr;
};

// The window menu of `form`, made on the first call: its items send WM_SYSCOMMAND with their
// command to the form (TForm::Perform), whose WMSysCommand does the standard handling and
// whatever a derived form adds. The menu is the form's child. GUI thread only; throws nothing
// of its own.
WindowMenu& GetSystemMenu(TForm& form);

} // namespace framework
