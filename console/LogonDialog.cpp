// The logon dialog.
#include "console/LogonDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

// Builds a form that asks for a user name and a password and keeps both in its fields until the
// caller fetches them. OK and Cancel end exec() with Accepted or Rejected. The focus starts in the
// password field when a user name is passed in, otherwise in the user name field.
LogonDialog::LogonDialog(const QString& serverName, const QString& userName, int attempt,
                         QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("LogonDialog"));
    setWindowTitle(QStringLiteral("FlashFiler Server Log On"));
    auto* layout = new QFormLayout(this);
    auto* server = new QLabel(serverName, this);
    server->setObjectName(QStringLiteral("ServerName"));
    layout->addRow(QStringLiteral("Server:"), server);
    // Attempt 1 shows no note; from attempt 2 on it stands between the server and the input
    // fields.
    if (attempt > 1) {
        auto* again = new QLabel(QStringLiteral("Unknown user name or password. Try again."), this);
        again->setObjectName(QStringLiteral("RetryNote"));
        layout->addRow(again);
    }
    user_ = new QLineEdit(userName, this);
    user_->setObjectName(QStringLiteral("UserName"));
    user_->setAccessibleName(QStringLiteral("User name"));
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("Password"));
    password_->setAccessibleName(QStringLiteral("Password"));
    password_->setEchoMode(QLineEdit::Password);
    // The ampersands make Alt+U and Alt+P jump to the fields, as the layout ties each label to its
    // field.
    layout->addRow(QStringLiteral("&User name:"), user_);
    layout->addRow(QStringLiteral("&Password:"), password_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addRow(buttons);
    // Neither field is checked here, so empty input is accepted too.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    (userName.isEmpty() ? user_ : password_)->setFocus();
}

QString LogonDialog::UserName() const {
    return user_->text();
}

QString LogonDialog::TakePassword() {
    // Copied before the field is emptied; a second call returns an empty string.
    const QString password = password_->text();
    password_->clear();
    return password;
}
