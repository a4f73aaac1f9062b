// The client's dialogs, as callbacks that the GUI fills (no Qt in this library).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ff {

// Asked when discovery finds several servers. Gets their names, sorted; returns the chosen
// name, or nullopt when the dialog was closed without a choice (the client then takes the
// first name). Called on the thread that connects; may block (a modal dialog).
using ServerSelectionCallback =
    std::function<std::optional<std::string>(const std::vector<std::string>& serverNames)>;

// Asked when the server wants a logon: `userName` comes filled with the configured or last
// name, `password` empty; `attempt` is 1 for the first ask. Returns false when cancelled.
// The password is used for one logon and then wiped; the client never stores it.
using LogonCallback = std::function<bool(const std::string& serverName, int attempt,
                                         std::string& userName, std::string& password)>;

// Install or clear (pass {}) the callbacks. Thread-safe; take effect at the next connect.
void SetServerSelectionCallback(ServerSelectionCallback callback);
void SetLogonCallback(LogonCallback callback);

// How many times the logon callback is asked before the last refusal is raised as
// "Unknown user name or password.".
inline constexpr int kMaxLogonAttempts = 3;

} // namespace ff
