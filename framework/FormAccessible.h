// What assistive technology is told about a form: its own disabled state, which the form keeps
// without greying its controls.
#pragma once

#include <QAccessibleWidget>
#include <functional>

namespace framework {

class TForm;

// The accessibility interface of a form: a window whose state says disabled while the form's
// Enabled() is false, although its widgets stay enabled (and look it). GUI thread only.
class FormAccessible : public QAccessibleWidget {
public:
    explicit FormAccessible(TForm* form);
    QAccessible::State state() const override;
};

// Makes every form answer QAccessible with a FormAccessible. Call once the application object
// exists; later calls do nothing. GUI thread only; throws nothing.
void InstallFormAccessible() noexcept;

// Tells assistive technology that `form` changed between enabled and disabled (a state-change
// event for its disabled state). GUI thread only; throws nothing.
void NotifyFormEnabledChanged(TForm* form) noexcept;

// Sees every event NotifyFormEnabledChanged sends, before Qt hands it on. Qt hands events on only
// while assistive technology listens, so this is how a test or a diagnosis sees them. An empty
// function stops it; returns the previous one. GUI thread only.
using FormAccessibleWatcher = std::function<void(QAccessibleEvent* event)>;
FormAccessibleWatcher SetFormAccessibleWatcher(FormAccessibleWatcher watcher);

} // namespace framework
