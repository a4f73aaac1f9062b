// Finding a form's window menu as a user's view of it: the menu widget among the form's
// children.
#pragma once

#include <QMenu>
#include <QWidget>

namespace testing_support {

// The widget of the window menu attached to `form` (framework::WindowMenu), or nullptr when
// it has none yet.
inline QMenu* WindowMenuWidget(const QWidget& form) {
    return form.findChild<QMenu*>(QStringLiteral("WindowMenu"), Qt::FindDirectChildrenOnly);
}

} // namespace testing_support
