// The result codes the server answers with, and their texts. 0 is success.
// The numbers are part of the wire protocol: never renumber one, only add.
#pragma once

#include <cstdint>
#include <string>

namespace wire {

using ResultCode = std::int32_t;

inline constexpr ResultCode kOk = 0;
inline constexpr ResultCode kObjectNotFound = 8712;        // "Could not find object."
inline constexpr ResultCode kTimeout = 8713;               // "Timed out waiting for the server."
inline constexpr ResultCode kTableLocked = 8714;           // "Table is in use by another client."
inline constexpr ResultCode kTableReadOnly = 8715;         // "Table is read only."
inline constexpr ResultCode kNoSuchAlias = 8716;           // "Unknown alias."
inline constexpr ResultCode kNoSuchTable = 8717;           // "Table does not exist."
inline constexpr ResultCode kInvalidName = 8718;           // "Invalid table name."
inline constexpr ResultCode kNoSuchIndex = 8719;           // "Index does not exist."
inline constexpr ResultCode kIoError = 8720;               // "Disk or file error."
inline constexpr ResultCode kCorruptTable = 8721;          // "Table is damaged."
inline constexpr ResultCode kInvalidHandle = 8722;         // "Invalid handle."
inline constexpr ResultCode kServerShuttingDown = 8723;    // "Server is shutting down."
inline constexpr ResultCode kTaskFailed = 8724;            // "Server task failed."
inline constexpr ResultCode kInvalidRequest = 8725;        // "Invalid request."
inline constexpr ResultCode kUnknownUserOrPassword = 8726; // "Unknown user name or password."
inline constexpr ResultCode kCannotConnect = 8727;  // "Cannot locate or connect to network server."
inline constexpr ResultCode kConnectionLost = 8728; // "Connection to the server was lost."
inline constexpr ResultCode kProtocolError = 8729;  // "Protocol error."
inline constexpr ResultCode kAccessDenied = 8730;   // "Access denied."
inline constexpr ResultCode kInternalError = 8731;  // "Internal server error."
// "Too many server tasks are waiting; try again when some have finished."
inline constexpr ResultCode kTooManyTasks = 8732;
inline constexpr ResultCode kNoThreadForTask = 8733; // "The server could not start a thread..."
// "The table file is a symbolic link; the server does not follow links in an alias."
inline constexpr ResultCode kTableIsLink = 8734;
// "Too many connections to the server, from this address or in all; try again later."
inline constexpr ResultCode kTooManyConnections = 8735;
inline constexpr ResultCode kTaskCancelled = 8736; // "Task cancelled."
// "Table cannot be packed online." The reason says why and what to run instead.
inline constexpr ResultCode kCannotPackOnline = 8737;
// "The database server has no free connection." The reason gives how many are in use.
inline constexpr ResultCode kNoFreeConnection = 8738;
// "The user may not do this." The reason names the right that is missing.
inline constexpr ResultCode kNotPermitted = 8739;

// The text for a code, e.g. resultText(8712) == "Could not find object.".
// Unknown codes give "Unknown error.". Never throws.
std::string resultText(ResultCode code);

} // namespace wire
