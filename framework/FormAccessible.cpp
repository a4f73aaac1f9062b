// The accessibility interface of a form.
#include "framework/FormAccessible.h"

#include "framework/TForm.h"

namespace framework {

namespace {

// A function-local static is built on first use, and the returned reference lets
// SetFormAccessibleWatcher swap the stored function in place.
FormAccessibleWatcher& Watcher() {
    static FormAccessibleWatcher watcher;
    return watcher;
}

QAccessibleInterface* FormFactory(const QString&, QObject* object) {
    if (auto* form = qobject_cast<TForm*>(object))
        return new FormAccessible(form);
    // Null makes Qt go on to its other factories, so widgets that are not forms keep their usual
    // interfaces.
    return nullptr;
}

} // namespace

FormAccessible::FormAccessible(TForm* form) : QAccessibleWidget(form, QAccessible::Window) {}

QAccessible::State FormAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    if (!static_cast<const TForm*>(widget())->Enabled()) {
        state.disabled = true;
        state.focusable = false;
    }
    return state;
}

void InstallFormAccessible() noexcept {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(FormFactory);
}

void NotifyFormEnabledChanged(TForm* form) noexcept {
    // The bits set here name which states changed, not their new values, so disabling and enabling
    // send the same event; a listener gets the new value from state(), which reads Enabled().
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(form, changed);
    if (Watcher()) {
        try {
            Watcher()(&event);
        } catch (...) {
            // A watcher's failure is not the form's.
        }
    }
    QAccessible::updateAccessibility(&event);
}

FormAccessibleWatcher SetFormAccessibleWatcher(FormAccessibleWatcher watcher) {
    // After the swap the parameter holds the previous watcher.
    std::swap(watcher, Watcher());
    return watcher;
}

} // namespace framework
