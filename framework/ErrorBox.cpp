// The error box's text rule and the standard message-box presenter.
#include "framework/ErrorBox.h"

#include <QMessageBox>

namespace framework {

namespace {
constexpr const char* kErrorBoxProperty = "framework.ErrorBox";
}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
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
