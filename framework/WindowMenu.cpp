// The form's own window menu: standard items, appended items, Alt+Space and right click.
#include "framework/WindowMenu.h"

#include "framework/HandlerGuard.h"
#include "framework/TForm.h"
#include "framework/TMessage.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QWidget>
#include <QWindow>

namespace framework {

namespace {

constexpr const char* kPropertyName = "framework.WindowMenu";

} // namespace

WindowMenu::WindowMenu(QWidget* form, CommandSink sink)
    : QObject(form), form_(form), sink_(std::move(sink)), menu_(new QMenu(form)) {
    menu_->setObjectName(QStringLiteral("WindowMenu"));
    restore_ = AddItem(SC_RESTORE, tr("&Restore"));
    move_ = AddItem(SC_MOVE, tr("&Move"));
    size_ = AddItem(SC_SIZE, tr("&Size"));
    minimise_ = AddItem(SC_MINIMIZE, tr("Mi&nimise"));
    maximise_ = AddItem(SC_MAXIMIZE, tr("Ma&ximise"));
    menu_->addSeparator();
    close_ = AddItem(SC_CLOSE, tr("&Close\tAlt+F4"));
    menu_->setDefaultAction(close_);

    // Alt+Space is taken from every key press of the form's widgets, not from a shortcut: a
    // shortcut depends on which window Qt counts as active, and when it did not fire (after a
    // dialog had closed) the key reached the focused button as a plain Space and pressed it.
    qApp->installEventFilter(this);
    form_->setProperty(kPropertyName, QVariant::fromValue(static_cast<QObject*>(this)));
}

WindowMenu::~WindowMenu() = default;

WindowMenu* WindowMenu::Of(const QWidget* form) {
    if (form == nullptr)
        return nullptr;
    return qobject_cast<WindowMenu*>(form->property(kPropertyName).value<QObject*>());
}

void WindowMenu::AppendItem(std::uintptr_t command, const QString& text) {
    AddItem(command, text);
}

QAction* WindowMenu::AddItem(std::uintptr_t command, const QString& text) {
    QAction* action = menu_->addAction(text);
    action->setData(QVariant::fromValue<qulonglong>(command));
    connect(action, &QAction::triggered, this, [this, command] { SendCommand(command); });
    return action;
}

void WindowMenu::SendCommand(std::uintptr_t command) {
    RunGuarded([&] {
        if (sink_)
            sink_(command);
        else
            StandardCommand(form_, command);
    });
}

void WindowMenu::UpdateStandardItems() {
    const Qt::WindowStates state = form_->windowState();
    const bool changed = state & (Qt::WindowMinimized | Qt::WindowMaximized);
    restore_->setEnabled(changed);
    move_->setEnabled(!changed);
    size_->setEnabled(false);
    minimise_->setEnabled(!(state & Qt::WindowMinimized));
    maximise_->setEnabled(false);
    close_->setEnabled(true);
}

void WindowMenu::Popup(const QPoint& globalPos) {
    UpdateStandardItems();
    menu_->popup(globalPos);
}

bool WindowMenu::StandardCommand(QWidget* form, std::uintptr_t command) {
    if (form == nullptr)
        return false;
    switch (command & ~std::uintptr_t{0xF}) {
    case SC_RESTORE:
        form->setWindowState(form->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
        form->show();
        return true;
    case SC_MOVE:
        // The desktop moves the window under the pointer; platforms without an interactive
        // move (offscreen) simply decline.
        if (QWindow* window = form->windowHandle())
            window->startSystemMove();
        return true;
    case SC_MINIMIZE:
        form->showMinimized();
        return true;
    case SC_CLOSE:
        form->close();
        return true;
    case SC_SIZE:
    case SC_MAXIMIZE:
        return true; // fixed forms: nothing to do
    default:
        return false;
    }
}

bool WindowMenu::IsBackground(const QPoint& formPos) const {
    const QWidget* child = form_->childAt(formPos);
    if (child == nullptr)
        return true;
    // Labels, panels and plain containers are background; a frame that takes focus (a list,
    // an edit) is a control.
    if (qobject_cast<const QFrame*>(child) != nullptr)
        return child->focusPolicy() == Qt::NoFocus;
    return child->metaObject() == &QWidget::staticMetaObject;
}

namespace {

bool IsAltSpace(const QKeyEvent* key) {
    return key->key() == Qt::Key_Space && (key->modifiers() & Qt::AltModifier);
}

} // namespace

bool WindowMenu::InForm(QObject* object) const {
    return object->isWidgetType() && static_cast<QWidget*>(object)->window() == form_;
}

bool WindowMenu::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claimed as a key of the form, so that no shortcut takes it first.
        if (IsAltSpace(static_cast<QKeyEvent*>(event)) && InForm(watched)) {
            event->accept();
            return true;
        }
        return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (!IsAltSpace(static_cast<QKeyEvent*>(event)) || !InForm(watched))
            return false;
        // Never a plain Space for the control: the menu opens, or nothing happens while the
        // form takes no input.
        if (const auto* tform = qobject_cast<const TForm*>(form_); tform && !tform->Enabled())
            return true;
        if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
            Popup(form_->mapToGlobal(QPoint(0, 0)));
        return true;
    default:
        break;
    }
    if (watched == form_ && event->type() == QEvent::ContextMenu) {
        auto* contextEvent = static_cast<QContextMenuEvent*>(event);
        if (contextEvent->reason() == QContextMenuEvent::Mouse &&
            IsBackground(contextEvent->pos())) {
            Popup(contextEvent->globalPos());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

WindowMenu& GetSystemMenu(TForm& form) {
    if (WindowMenu* menu = WindowMenu::Of(&form))
        return *menu;
    TForm* target = &form;
    return *new WindowMenu(
        &form, [target](std::uintptr_t command) { target->Perform(WM_SYSCOMMAND, command); });
}

} // namespace framework
