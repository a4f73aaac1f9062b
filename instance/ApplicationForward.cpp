// Follows the active form and brings the application forward.
#include "instance/ApplicationForward.h"

#include "framework/ErrorBox.h"
#include "platform/DesktopActivation.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace PrevInst {

namespace {

QPointer<QWidget> lastActiveForm;
bool watching = false;

// The framework's error box is not one of the application's forms: while it has the focus, the
// form active before it stays the active form, and a hand-over never closes the box unread.
void noteActiveWindow() {
    if (QWidget* active = QApplication::activeWindow(); active && !framework::IsErrorBox(active))
        lastActiveForm = active;
}

void raiseAndActivate(QWidget* window) {
    // Coming forward never shows a window: the main window is hidden while its creation step
    // still waits in the client's dialogs, and the start-up sequence shows it when that is done.
    if (!window->isVisible())
        return;
    if (window->windowHandle() != nullptr)
        desktop::bringWindowForward(window->windowHandle());
    window->activateWindow();
}

} // namespace

void WatchActiveForm() {
    if (watching || qApp == nullptr)
        return;
    watching = true;
    noteActiveWindow();
    QObject::connect(qApp, &QApplication::focusChanged, qApp,
                     [](QWidget*, QWidget*) { noteActiveWindow(); });
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qApp,
                     [](QWindow*) { noteActiveWindow(); });
}

QWidget* ActiveForm() noexcept {
    noteActiveWindow();
    QWidget* form = lastActiveForm.data();
    return form != nullptr && form->isVisible() ? form : nullptr;
}

void BringApplicationForward(QWidget* mainWindow) noexcept {
    if (mainWindow == nullptr)
        return;
    if (mainWindow->isMinimized()) {
        QWidget* focus = mainWindow->focusWidget();
        mainWindow->showNormal();
        raiseAndActivate(mainWindow);
        if (focus != nullptr)
            focus->setFocus(Qt::ActiveWindowFocusReason);
        // A modal dialog of the application goes back on top of the restored window.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != mainWindow)
            raiseAndActivate(modal);
        return;
    }
    QWidget* target = QApplication::activeModalWidget();
    if (target == nullptr || target == mainWindow)
        target = ActiveForm();
    if (target == nullptr || target == mainWindow || !target->isVisible() || !target->isEnabled())
        target = mainWindow;
    raiseAndActivate(target);
}

} // namespace PrevInst
