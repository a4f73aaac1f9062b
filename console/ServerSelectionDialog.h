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

    // The position in `serverNames` of the highlighted server, or nullopt when none is.
    std::optional<int> ChosenRow() const;

    // Shows the dialog modally (blocks in its own loop) and returns the position of the chosen
    // name, or nullopt when it was closed without a choice. A position, because the caller
    // knows each server by bytes that the shown text may not give back.
    static std::optional<int> Ask(const QStringList& serverNames, QWidget* parent = nullptr);

private:
    QListWidget* list_;
};
