// Form placement: centres a form over a reference window, inside the screen.
#pragma once

class QWidget;

namespace aboutbox {

// Places Form centred over a reference window and pushed inside the primary screen.
// The reference is, first match wins: Form's parent control (Form is a child widget); else its
// owner (the parent widget of a top-level Form); else the application's active window, unless
// that is Form; else the application's main form, unless that is Form; else none, and Form
// stays centred on the screen. An edge below 0 goes to 0; an edge that sticks out on the right
// or bottom goes to screen size - form size, which may be negative for a form larger than the
// screen. Left/Top are the form's position (the frame's for a window), Width/Height its frame
// size. Null Form: nothing. Never throws; on an error the form keeps the position reached.
// Does not block.
void CenterForm(QWidget* Form) noexcept;

} // namespace aboutbox
