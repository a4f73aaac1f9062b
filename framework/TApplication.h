// The application object: title, error box, application-wide cursor, message processing and
// the backstop that keeps exceptions from unwinding through Qt.
#pragma once

#include "framework/ErrorBox.h"

#include <QApplication>
#include <QString>
#include <exception>
#include <memory>

namespace framework {

class TForm;

// The application-wide cursor: the default one, or the hourglass while the program is busy.
enum class TCursor { Default, HourGlass };

// One per process, made first in the start-up sequence and living until the process ends.
// All members are for the user-interface thread only.
class TApplication : public QApplication {
    Q_OBJECT
public:
    // Initialises Qt and the form font (see FormFont.h). Throws std::logic_error when an
    // application object already exists.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // The one application object, or nullptr before it is made and after it is gone.
    static TApplication* Instance() noexcept;

    // The title: the caption of every message box, the error box included; the main window
    // carries it as its caption, which desktops show for the program. Empty until set.
    QString Title() const;
    void SetTitle(const QString& title);

    // Shows the error box for the exception: caption Title(), text ErrorBoxText(message).
    // The message of a std::exception is its what() read as UTF-8; anything else shows
    // "Unknown exception". Blocks while the presenter shows the box. Never throws.
    void ShowException(std::exception_ptr error) noexcept;
    // The same for a message already in hand.
    void ShowErrorMessage(const QString& message) noexcept;

    // Replaces the presenter (never null: null restores the standard one) and returns the
    // previous one. The application object owns the presenter.
    std::unique_ptr<ErrorPresenter> SetErrorPresenter(std::unique_ptr<ErrorPresenter> presenter);

    // The application-wide cursor. Takes effect at once, without the loop running.
    TCursor Cursor() const noexcept;
    void SetCursor(TCursor cursor);

    // Processes every event waiting in the queue once, then returns; does not wait for more.
    // Handlers run inside it are guarded as in the loop.
    void ProcessMessages();

    // Processes what redraws the windows and nothing else, then returns; does not wait. The
    // window system's exposures (a window uncovered or shown again) and pending repaints of the
    // program's own are drawn; input, close requests, timers and socket notifiers stay queued
    // (TForm drops input and close requests that reached a disabled form). Events posted by
    // other threads are delivered as in ProcessMessages. For a handler that keeps the loop from
    // running for long (a rebuild run), so that its window is drawn whole while it blocks.
    // Handlers run inside it are guarded as in the loop.
    void ProcessPaintMessages();

    // The main form: the first form created while this object lives (nullptr before and
    // after it is gone).
    TForm* MainForm() const noexcept { return mainForm_; }
    // Called by TForm's constructor and destructor; not for other use.
    void FormCreated(TForm* form) noexcept;
    void FormDestroyed(TForm* form) noexcept;

    // The message loop: shows `mainForm`, then dispatches events until the last window is
    // closed. Returns the loop's exit code. Exceptions from handlers never leave it (they are
    // shown in the error box).
    int Run(TForm& mainForm);

    // The backstop: an exception thrown by any event delivery is shown in the error box and
    // the event counts as not handled. Qt frames are never unwound.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    QString title_;
    std::unique_ptr<ErrorPresenter> presenter_;
    TCursor cursor_ = TCursor::Default;
    TForm* mainForm_ = nullptr;
};

// The application object; throws std::logic_error when there is none.
TApplication& Application();

// The message of an exception as the error box shows it before the full-stop rule.
QString ExceptionMessage(std::exception_ptr error) noexcept;

} // namespace framework
