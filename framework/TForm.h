// The form base class: a top-level window with a client area, key preview, an enabled state
// that blocks input without greying the controls, a creation handler run inside construction,
// and message dispatch to overridable handlers.
#pragma once

#include "framework/TMessage.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace framework {

// A form. A derived class builds its controls on Client() in its constructor and ends the
// constructor with DoCreate(), which runs OnCreate. Owned like any top-level QWidget (the
// creator deletes it, or it lives on the stack of the start-up sequence).
//
// Hooks for derived classes and other parts of the program:
// - OnCreate, OnKeyDown: the creation and key-down events.
// - Keys, after OnKeyDown: Enter presses the focused push button; with the focus on a button or
//   check box, a button's underlined letter presses it without Alt.
// - Dispatch: every message sent to the form (Perform, the desktop bus) comes here;
//   WM_SYSCOMMAND goes to WMSysCommand, everything else to DefaultHandler. Override
//   DefaultHandler to answer messages of your own and call the base for the rest.
// - WMSysCommand: commands from the window menu; override it for items appended to the
//   menu and call the base for the standard commands.
class TForm : public QWidget {
    Q_OBJECT
public:
    // Creation event: run by DoCreate, given the form as sender.
    using CreateHandler = std::function<void(QObject* sender)>;
    // Key-down event: `key` is a Qt::Key code; setting it to 0 swallows the key, so that
    // the focused control never sees it.
    using KeyDownHandler =
        std::function<void(QObject* sender, int& key, Qt::KeyboardModifiers shift)>;

    explicit TForm(QWidget* parent = nullptr);
    ~TForm() override;

    // The client area: the widget on which controls are placed, at client coordinates.
    // It sits BorderWidth() pixels inside the window on every side.
    QWidget* Client() const noexcept { return client_; }

    // Empty border between the window's frame and the client area, in pixels.
    int BorderWidth() const noexcept { return borderWidth_; }
    void SetBorderWidth(int pixels);

    // Fixes the client area at w × h pixels; the window is then not resizable and its size
    // is the client size plus the border on each side.
    void SetClientSize(int width, int height);
    QSize ClientSize() const;

    // Input to the form: when false, mouse, keyboard and close requests to the form and its
    // controls are dropped. The controls keep their own enabled state and look; assistive
    // technology is told the form is disabled (state-change event, FormAccessible). Enabling it
    // again drops the input that arrived meanwhile and was not read yet (DiscardQueuedInput), so
    // that nothing the user did to the disabled form is done after all.
    bool Enabled() const noexcept { return enabled_; }
    void SetEnabled(bool enabled);

    // Key preview: when on, OnKeyDown sees each key press before the focused control.
    bool KeyPreview() const noexcept { return keyPreview_; }
    void SetKeyPreview(bool on) { keyPreview_ = on; }

    // Centre the window on its screen when it is first shown.
    bool CentreOnFirstShow() const noexcept { return centre_; }
    void SetCentreOnFirstShow(bool on) { centre_ = on; }

    // The system window class name by which other processes find the form: the C++ class
    // name of the most derived form class (Q_OBJECT required).
    QString WindowClassName() const;

    CreateHandler OnCreate;
    KeyDownHandler OnKeyDown;

    // Sends a message to the form and returns the answer. Runs the handler at once, on the
    // calling (user-interface) thread; exceptions from handlers propagate to the caller.
    std::intptr_t Perform(std::uint32_t msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // Routes a message to its handler (see the class comment). Exceptions propagate.
    virtual void Dispatch(TMessage& message);

    // Handles every message no other handler took. The base answers 0.
    virtual void DefaultHandler(TMessage& message);

protected:
    // Runs OnCreate inside construction. An exception it throws is shown in the error box
    // and construction goes on: the form is still created and can be shown.
    void DoCreate();

    // Handles WM_SYSCOMMAND. The base carries out the standard commands (move, size,
    // minimise, maximise, restore, close) and passes others to DefaultHandler.
    virtual void WMSysCommand(TMessage& message);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool BelongsToForm(QObject* object) const;
    bool PreviewKey(QObject* receiver, QKeyEvent* event);
    // Enter on a push button, and a button's underlined letter with the focus on a button or
    // check box: presses the button. True when it did.
    bool PressButtonByKey(QObject* receiver, QKeyEvent* event);

    QWidget* client_ = nullptr;
    int borderWidth_ = 0;
    bool enabled_ = true;
    bool keyPreview_ = false;
    bool centre_ = false;
    bool shownOnce_ = false;
    // The key press that OnKeyDown last saw and the widget it has reached: Qt hands an
    // unhandled key on to the parents, and the form must see each key once.
    const QEvent* previewedEvent_ = nullptr;
    QPointer<QWidget> previewedReceiver_;
};

} // namespace framework
