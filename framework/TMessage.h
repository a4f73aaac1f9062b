// A window message as the form's message handlers see it, and the system commands the form
// knows.
#pragma once

#include <cstdint>

namespace framework {

// One message sent or posted to a form: its number, two parameters and the answer the
// handler gives back (0 unless a handler sets it).
struct TMessage {
    std::uint32_t Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

// The message a window-menu item sends to its form; WParam is the command.
inline constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;

// The window-menu's standard commands. The low four bits of a system command are the
// desktop's own and are masked off before comparing.
inline constexpr std::uintptr_t SC_SIZE = 0xF000;
inline constexpr std::uintptr_t SC_MOVE = 0xF010;
inline constexpr std::uintptr_t SC_MINIMIZE = 0xF020;
inline constexpr std::uintptr_t SC_MAXIMIZE = 0xF030;
inline constexpr std::uintptr_t SC_CLOSE = 0xF060;
inline constexpr std::uintptr_t SC_RESTORE = 0xF120;

} // namespace framework
