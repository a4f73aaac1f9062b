// The answering side's view of the running application: which form is active, and bringing the
// application forward on behalf of a second start.
#pragma once

class QWidget;

namespace PrevInst {

// Starts following which form of the application last received the input focus. Call once on
// the GUI thread after the application object exists; later calls do nothing. Throws nothing.
void WatchActiveForm();

// The application's form that last received the input focus; nullptr after that form was
// destroyed (or hidden) and before another one receives the focus. The framework's error box is
// never the active form (framework::IsErrorBox). Unlike
// QApplication::activeWindow(), it stays set while another program has the focus. GUI thread.
QWidget* ActiveForm() noexcept;

// Brings the application forward. When `mainWindow` is minimised, it is restored to its normal
// state, activated, and the control that last had the focus gets it back; otherwise the
// application's last active pop-up window (a visible, enabled modal dialog or other top-level
// window of the application that is not the main window) or else the main window is raised and
// activated. A window that is not shown (a main window whose creation has not finished) stays
// hidden. The activation token of the message being handled is honoured
// (desktop::bringWindowForward). GUI thread. Throws nothing.
void BringApplicationForward(QWidget* mainWindow) noexcept;

} // namespace PrevInst
