// The single-instance handshake, sending side: find a running instance on this desktop, hand it
// the command line, bring it forward, and end. Also the message numbers and the identifier that
// the main window answers with.
#pragma once

#include "platform/Desktop.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PrevInst {

// The handshake's message numbers, shared by the sending side and the main window. They hold
// WM_APP + 0x65/0x66/0x67 until a registration stores the desktop's number in them; a failed
// registration stores 0, which no handler takes for a handshake message.
extern std::uint32_t wm_KTAppGetID;
extern std::uint32_t wm_KTAppRestore;
extern std::uint32_t wm_KTAppPrevInstParm;

// The registered names of the three messages.
inline constexpr std::string_view kGetIDName = "wm_KTAppGetID";
inline constexpr std::string_view kRestoreName = "wm_KTAppRestore";
inline constexpr std::string_view kPrevInstParmName = "wm_KTAppPrevInstParm";

// The program's identifier: the start-up check looks for it, the main window answers it. Not 0,
// because a window that does not know the query answers 0.
inline constexpr std::int32_t AppID = 0x4B545058;

// Put in front of each argument when the arguments are joined.
inline const std::string CmdLineSeparator = " ";

// A class name is read into a buffer of this many bytes with its terminating NUL, so at most 29
// bytes of it are compared; a longer name sought therefore never matches.
inline constexpr std::size_t kClassNameBuffer = 30;

// The start-up check. Stores `className` and `id` as the check state, then asks every top-level
// window of the desktop, in enumeration order, for its identifier (wm_KTAppGetID, waiting at most
// desktop::kSendTimeout per window; a window that does not answer in time counts as no match).
// The first window whose class name (its first 29 bytes) equals `className`, letters a-z without
// regard to case, and whose answer equals `id` is the running instance: then HandOverToPrevInst
// runs and the process ends with exit code 0 (std::exit: static objects are destroyed). Returns
// normally when there is none. Blocks while it waits for answers. Throws desktop::OSError from
// HandOverToPrevInst (not caught: it ends the start-up with exit code 1).
void CheckPrevInst(std::string_view className, std::int32_t id);

// Hands over to the window that CheckPrevInst found: posts wm_KTAppRestore; then, when the
// program has arguments, puts their joined text (HandOverText) into an atom, sends
// wm_KTAppPrevInstParm with the atom in wParam, waits until it is handled and deletes the atom.
// The wait has no clock: it lasts while the running instance lives (a run there blocks its
// handling for as long as the run takes), and ends early only when that instance ends. Throws
// desktop::OSError when the atom table refuses the text (for one longer than 255 bytes); the
// restore has then been posted and the text is not sent. Does nothing when no window was found.
void HandOverToPrevInst();

// The program's arguments (without its own path), as the process was given them: argv, already
// split by whoever started the program. Read from /proc/self/cmdline; empty when that fails.
std::vector<std::string> ProgramArguments();

// The hand-over text of `arguments`: CmdLineSeparator and the argument, for each argument in
// order, then every leading and trailing byte with a code of 32 or less removed (the separator in
// front of the first argument goes too; those between arguments stay). Throws nothing but
// std::bad_alloc.
std::string HandOverText(const std::vector<std::string>& arguments);

} // namespace PrevInst
