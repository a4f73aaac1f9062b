// The error box's text rule and the standard message-box presenter.
#include "framework/ErrorBox.h"

#include <QMessageBox>

namespace framework {

namespace {
constexpr const char* kErrorBoxProperty = "framework.ErrorBox";
}

QString ErrorBoxText(const QString& message) {
    // A message may carry the reason on the lines after its first: the rule is the first
    // line's, so that line reads as it always has and the reason follows unchanged.
    const qsizetype lineEnd = message.indexOf(u'\n');
    const QString first = lineEnd < 0 ? message : message.left(lineEnd);
    const QString rest = lineEnd < 0 ? QString() : message.mid(lineEnd);
    if (!first.isEmpty() && first.back().unicode() > u'.')
        return first + u'.' + rest;
    return message;
}

void MessageBoxPresenter::Present(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setProperty(kErrorBoxProperty, true);
    box.exec();
}

bool IsErrorBox(const QWidget* window) noexcept {
    return window != nullptr && window->property(kErrorBoxProperty).toBool();
}

} // namespace framework
