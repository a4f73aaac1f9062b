// The single-instance handshake, answering side: what the running instance's main window does
// when it is made and when a second start's messages reach it.
#pragma once

namespace framework {
class TForm;
struct TMessage;
} // namespace framework

namespace PrevInst {

// For the main window's creation handler. Registers "wm_KTAppGetID", "wm_KTAppRestore" and
// "wm_KTAppPrevInstParm", in this order, storing each number in its message-number value (0
// when the desktop refuses it), then publishes `mainWindow` on the desktop under its class name
// (TryPublishForm), with the identification query answered by the bus itself: a second start
// then finds this instance also while a run or the rest of the creation handler blocks the
// window's loop. When the desktop cannot be used, says so on stderr and goes on (only a later
// start will not find this instance). GUI thread. Throws nothing but std::bad_alloc.
void StartAnswering(framework::TForm& mainWindow);

// For the main window's message handler, after its default handling. A message numbered 0 is
// never a handshake message (a failed registration stores 0) and is left alone. Otherwise, in
// this order: the identification query gets AppID as its result; the restore brings the
// application forward (BringApplicationForward); the hand-over reads the command line from the
// atom in the low 16 bits of wParam (read, and not acted on: the program has no options of its
// own), closes the active form when it is not `mainWindow` (a modal dialog ends as cancelled)
// and brings the application forward. Other messages are left as they are. GUI thread. Throws
// desktop::OSError when the hand-over's atom cannot be read; nothing is closed or brought
// forward then.
void AnswerHandshake(framework::TForm& mainWindow, framework::TMessage& message);

} // namespace PrevInst
