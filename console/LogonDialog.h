// The client's logon dialog: "FlashFiler Server Log On".
#pragma once

#include <QDialog>

class QLineEdit;
class QLabel;

// Asks for a user name and a password (shown as dots) for one server.
class LogonDialog : public QDialog {
    Q_OBJECT
public:
    LogonDialog(const QString& serverName, const QString& userName, int attempt,
                QWidget* parent = nullptr);

    QString UserName() const;
    // Takes the password out of the dialog: the field is emptied.
    QString TakePassword();

private:
    QLineEdit* user_;
    QLineEdit* password_;
};
