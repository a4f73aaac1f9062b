// The error box: its text rule and the presenter that shows it (replaceable in tests).
#pragma once

#include <QString>

class QWidget;

namespace framework {

// The text the error box shows for an exception's message: the message itself, with a full
// stop appended when its last character's code is higher than that of ".". A message of
// several lines (a database error with its reason after the first line) has the rule applied
// to its first line; the lines after it are shown as they are. An empty message stays empty.
// Never throws.
QString ErrorBoxText(const QString& message);

// Shows an error box: error icon, one OK button, `caption` as the caption, `text` as the
// text. The application object owns one and calls it for every exception it reports.
// Tests install their own to read what would be shown without a modal dialog.
class ErrorPresenter {
public:
    virtual ~ErrorPresenter() = default;
    // Shows the box; may block until the user closes it (the standard presenter does).
    // Called on the user-interface thread only. Should not throw; a throw is swallowed.
    virtual void Present(const QString& caption, const QString& text) = 0;
};

// The standard presenter: a modal QMessageBox with the critical icon and one OK button.
// Blocks in the box's own loop until it is closed.
class MessageBoxPresenter final : public ErrorPresenter {
public:
    void Present(const QString& caption, const QString& text) override;
};

// True when `window` is an error box shown by the standard presenter. The error box is the
// framework's, not one of the application's forms: code that closes the application's forms
// leaves it for the user to read. Throws nothing.
bool IsErrorBox(const QWidget* window) noexcept;

} // namespace framework
