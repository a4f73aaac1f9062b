// The client's server-selection dialog: "FlashFiler Server Selection".
#pragma once

#include <QDialog>
#include <QStringList>
#include <optional>

class QListWidget;

// Lists the servers found (sorted by the caller); OK takes the highlighted one. The list
// starts with the first name highlighted, so that OK or Enter takes it.
class ServerSelectionDialog : public QDialog {
    Q_OBJECT
public:
    explicit ServerSelectionDialog(const QStringList& serverNames, QWidget* parent = nullptr);

    // The highlighted server, or nullopt when none is.
    std::optional<QString> ChosenServer() const;

    // Shows the dialog modally (blocks in its own loop) and returns the chosen name, or
    // nullopt when it was closed without a choice.
    static std::optional<QString> Ask(const QStringList& serverNames, QWidget* parent = nullptr);

private:
    QListWidget* list_;
};
