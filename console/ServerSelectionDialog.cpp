// The server-selection dialog.
#include "console/ServerSelectionDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

// Fills a modal list with the server names in the order given and turns the user's answer into a
// position in that list. Ask makes the dialog on the stack, runs its loop and, only after an
// accept, reads the highlighted row through ChosenRow while the list still exists.
ServerSelectionDialog::ServerSelectionDialog(const QStringList& serverNames, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("ServerSelectionDialog"));
    setWindowTitle(QStringLiteral("FlashFiler Server Selection"));
    auto* layout = new QVBoxLayout(this);
    auto* caption = new QLabel(QStringLiteral("&Servers found:"), this);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("ServerList"));
    list_->setAccessibleName(QStringLiteral("Servers found"));
    list_->addItems(serverNames);
    if (list_->count() > 0)
        list_->setCurrentRow(0);
    // The "&S" in the caption works as a shortcut to the list only through this link.
    caption->setBuddy(list_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(caption);
    layout->addWidget(list_);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
}

std::optional<int> ServerSelectionDialog::ChosenRow() const {
    // Qt reports -1 when no row is current, as with an empty list.
    if (const int row = list_->currentRow(); row >= 0)
        return row;
    return std::nullopt;
}

std::optional<int> ServerSelectionDialog::Ask(const QStringList& serverNames, QWidget* parent) {
    ServerSelectionDialog dialog(serverNames, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.ChosenRow();
}
