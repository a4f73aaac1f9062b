// The form base class.
#include "framework/TForm.h"

#include "framework/FormAccessible.h"
#include "framework/HandlerGuard.h"
#include "framework/QueuedInputDiscard.h"
#include "framework/TApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <algorithm>

namespace framework {

TForm::TForm(QWidget* parent) : QWidget(parent, Qt::Window) {
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("ClientArea"));
    client_->move(0, 0);
    // Key preview and the disabled state both need every event of the form's widgets before
    // the widgets themselves: the application's filter sees them first.
    qApp->installEventFilter(this);
    InstallFormAccessible();
    if (TApplication* app = TApplication::Instance())
        app->FormCreated(this);
}

TForm::~TForm() {
    if (TApplication* app = TApplication::Instance())
        app->FormDestroyed(this);
    qApp->removeEventFilter(this);
}

void TForm::SetBorderWidth(int pixels) {
    const QSize client = client_->size();
    borderWidth_ = std::max(0, pixels);
    client_->move(borderWidth_, borderWidth_);
    if (minimumSize() == maximumSize())
        setFixedSize(client.width() + 2 * borderWidth_, client.height() + 2 * borderWidth_);
}

void TForm::SetClientSize(int width, int height) {
    client_->setGeometry(borderWidth_, borderWidth_, width, height);
    setFixedSize(width + 2 * borderWidth_, height + 2 * borderWidth_);
}

QSize TForm::ClientSize() const {
    return client_->size();
}

void TForm::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    // What the user did while the form was disabled is not done afterwards: the input the loop
    // has not read yet is dropped when it is read.
    if (enabled)
        DiscardQueuedInput(this);
    NotifyFormEnabledChanged(this);
}

QString TForm::WindowClassName() const {
    return QString::fromLatin1(metaObject()->className());
}

std::intptr_t TForm::Perform(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    TMessage message{msg, wParam, lParam, 0};
    Dispatch(message);
    return message.Result;
}

void TForm::Dispatch(TMessage& message) {
    if (message.Msg == WM_SYSCOMMAND)
        WMSysCommand(message);
    else
        DefaultHandler(message);
}

void TForm::DefaultHandler(TMessage& message) {
    message.Result = 0;
}

void TForm::WMSysCommand(TMessage& message) {
    switch (message.WParam & 0xFFF0) {
    case SC_MOVE:
        if (QWindow* w = windowHandle())
            w->startSystemMove();
        break;
    case SC_SIZE:
        if (minimumSize() != maximumSize())
            if (QWindow* w = windowHandle())
                w->startSystemResize(Qt::BottomEdge | Qt::RightEdge);
        break;
    case SC_MINIMIZE:
        showMinimized();
        break;
    case SC_MAXIMIZE:
        if (windowFlags() & Qt::WindowMaximizeButtonHint)
            showMaximized();
        break;
    case SC_RESTORE:
        showNormal();
        break;
    case SC_CLOSE:
        close();
        break;
    default:
        DefaultHandler(message);
        break;
    }
}

void TForm::DoCreate() {
    if (OnCreate)
        RunGuarded([this] { OnCreate(this); });
}

bool TForm::BelongsToForm(QObject* object) const {
    if (!object->isWidgetType())
        return false;
    return static_cast<QWidget*>(object)->window() == this;
}

bool TForm::PreviewKey(QObject* receiver, QKeyEvent* event) {
    // Qt offers an unhandled key to each parent in turn; only the first delivery is previewed.
    const bool propagated = event == previewedEvent_ && previewedReceiver_ &&
                            previewedReceiver_->parentWidget() == receiver;
    previewedEvent_ = event;
    previewedReceiver_ = static_cast<QWidget*>(receiver);
    if (propagated || !keyPreview_ || !OnKeyDown)
        return false;
    int key = event->key();
    const Qt::KeyboardModifiers shift = event->modifiers();
    // The handler runs guarded: a key handler that throws shows the error box and the key
    // goes on to the control, as an unswallowed one would.
    RunGuarded([&] { OnKeyDown(this, key, shift); });
    return key == 0;
}

namespace {

// The underlined letter of a caption ("&Rebuild" gives 'r'), in lower case; null when none.
QChar MnemonicOf(const QString& caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&')
            continue;
        if (caption[i + 1] == u'&') {
            ++i; // "&&" is a plain ampersand
            continue;
        }
        return caption[i + 1].toLower();
    }
    return {};
}

} // namespace

bool TForm::PressButtonByKey(QObject* receiver, QKeyEvent* event) {
    auto* focused = qobject_cast<QAbstractButton*>(receiver);
    if (focused == nullptr ||
        (event->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)))
        return false;
    // Enter presses the focused push button, as on the desktop the form comes from.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (qobject_cast<QPushButton*>(focused) == nullptr || !focused->isEnabled())
            return false;
        focused->click();
        return true;
    }
    // With the focus on a button or a check box, which take no letters, a button's underlined
    // letter presses it without Alt.
    const QString text = event->text();
    if (text.size() != 1 || !text[0].isLetterOrNumber())
        return false;
    const QChar letter = text[0].toLower();
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        if (button->window() != this || MnemonicOf(button->text()) != letter)
            continue;
        if (!button->isEnabled() || !button->isVisible())
            return false;
        button->click();
        return true;
    }
    return false;
}

bool TForm::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        if (!BelongsToForm(watched))
            return false;
        if (!enabled_)
            return true;
        auto* key = static_cast<QKeyEvent*>(event);
        if (PreviewKey(watched, key))
            return true;
        // Alt+Space belongs to the window menu (which takes it first where there is one) and is
        // never a plain Space for a button or the check box.
        if (key->key() == Qt::Key_Space && (key->modifiers() & Qt::AltModifier))
            return true;
        return PressButtonByKey(watched, key);
    }
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
        return !enabled_ && BelongsToForm(watched);
    default:
        return false;
    }
}

void TForm::showEvent(QShowEvent* event) {
    if (!shownOnce_ && !event->spontaneous()) {
        shownOnce_ = true;
        if (centre_) {
            QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
            if (s != nullptr) {
                const QRect area = s->geometry();
                move(area.x() + (area.width() - width()) / 2,
                     area.y() + (area.height() - height()) / 2);
            }
        }
    }
    QWidget::showEvent(event);
}

void TForm::closeEvent(QCloseEvent* event) {
    // A disabled window cannot be closed by the user, as the desktop refuses input to it.
    if (!enabled_ && event->spontaneous()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

} // namespace framework
