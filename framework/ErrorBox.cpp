// The error box's text rule and the standard message-box presenter.
#include "framework/ErrorBox.h"

#include <QMessageBox>

namespace framework {

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

void MessageBoxPresenter::Present(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.exec();
}

} // namespace framework
