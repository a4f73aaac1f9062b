// Dropping the input that reached a window while it was disabled and the loop did not run.
#pragma once

class QWidget;

namespace framework {

// Input that the user made while a form was disabled and its thread was busy (a run) waits in
// the display connection, and would be read only after the form is enabled again: a click on a
// greyed-out button would then do its work after all. Call this when a disabled form becomes
// enabled again, before the loop runs: every key, button, motion and touch event, and every close
// request of the window manager (WM_DELETE_WINDOW), that the display server sent before this call
// is dropped as the loop reads it; input made after it is delivered
// as usual. The loop is not run here. Works on X11; on other platforms it does nothing. GUI
// thread only; throws nothing.
void DiscardQueuedInput(QWidget* window) noexcept;

} // namespace framework
