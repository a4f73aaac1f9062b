// Form placement: CenterForm.
#include "aboutbox/Utility.h"

#include "framework/TApplication.h"
#include "framework/TForm.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

namespace aboutbox {

namespace {

// The form's edges as the placement sees them: a window's position is its frame's, and its
// size includes the frame once it has one.
int Left(const QWidget* w) {
    return w->x();
}
int Top(const QWidget* w) {
    return w->y();
}
int Width(const QWidget* w) {
    return w->frameGeometry().width();
}
int Height(const QWidget* w) {
    return w->frameGeometry().height();
}

void SetLeft(QWidget* w, int left) {
    w->move(left, w->y());
}
void SetTop(QWidget* w, int top) {
    w->move(w->x(), top);
}

QWidget* MainForm() {
    framework::TApplication* app = framework::TApplication::Instance();
    return app != nullptr ? app->MainForm() : nullptr;
}

} // namespace

void CenterForm(QWidget* Form) noexcept {
    if (Form == nullptr)
        return;
    try {
        const QScreen* screen =
            qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                ? QGuiApplication::primaryScreen()
                : nullptr;
        const int screenWidth = screen ? screen->geometry().width() : 0;
        const int screenHeight = screen ? screen->geometry().height() : 0;
        if (screen) {
            SetLeft(Form, screenWidth / 2 - Width(Form) / 2);
            SetTop(Form, screenHeight / 2 - Height(Form) / 2);
        }

        const QWidget* ref = nullptr;
        QWidget* owner = Form->parentWidget();
        if (owner != nullptr) {
            // A child widget's parent is its parent control; a window's is its owner.
            ref = owner;
        } else if (QWidget* active = screen ? QApplication::activeWindow() : nullptr;
                   active != nullptr && active != Form) {
            ref = active;
        } else if (QWidget* main = MainForm(); main != nullptr && main != Form) {
            ref = main;
        }
        if (ref == nullptr)
            return;

        SetLeft(Form, Left(ref) + Width(ref) / 2 - Width(Form) / 2);
        SetTop(Form, Top(ref) + Height(ref) / 2 - Height(Form) / 2);
        if (Left(Form) < 0)
            SetLeft(Form, 0);
        else if (screen && screenWidth < Left(Form) + Width(Form))
            SetLeft(Form, screenWidth - Width(Form));
        if (Top(Form) < 0)
            SetTop(Form, 0);
        else if (screen && screenHeight < Top(Form) + Height(Form))
            SetTop(Form, screenHeight - Height(Form));
    } catch (...) {
        // Placement is a nicety: the form stays where it got to.
    }
}

} // namespace aboutbox
