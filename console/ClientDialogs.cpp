// The client's dialogs as Qt dialogs.
#include "console/ClientDialogs.h"

#include "console/LogonDialog.h"
#include "console/ServerSelectionDialog.h"
#include "ff/ClientDialogs.h"

#include <QApplication>

namespace {

// The dialogs belong to the main window once there is one.
QWidget* DialogParent() {
    return QApplication::activeWindow();
}

} // namespace

void InstallClientDialogs() {
    ff::SetServerSelectionCallback(
        [](const std::vector<std::string>& names) -> std::optional<std::string> {
            QStringList items;
            for (const std::string& name : names)
                items << QString::fromStdString(name);
            // The client matches the answer against the names' bytes, which need not be
            // UTF-8: hand back the listed name itself, not the dialog's decoded text.
            const std::optional<int> row = ServerSelectionDialog::Ask(items, DialogParent());
            if (!row || *row < 0 || static_cast<std::size_t>(*row) >= names.size())
                return std::nullopt;
            return names[static_cast<std::size_t>(*row)];
        });
    ff::SetLogonCallback([](const std::string& serverName, int attempt, std::string& userName,
                            std::string& password) {
        LogonDialog dialog(QString::fromStdString(serverName), QString::fromStdString(userName),
                           attempt, DialogParent());
        if (dialog.exec() != QDialog::Accepted)
            return false;
        userName = dialog.UserName().toStdString();
        QString typed = dialog.TakePassword();
        password = typed.toStdString();
        typed.fill(QChar(u'\0'));
        return true;
    });
}
