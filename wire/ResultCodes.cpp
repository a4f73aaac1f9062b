// The one table of the server's result codes and their texts.
#include "wire/ResultCodes.h"

#include <iterator>

namespace wire {

namespace {

struct CodeText {
    ResultCode code;
    const char* text;
};

// Every code the server can answer with. The client shows the text in its error messages,
// so a text is part of what the user reads: change it only with care.
constexpr CodeText kTexts[] = {
    {kOk, "Success."},
    {kObjectNotFound, "Could not find object."},
    {kTimeout, "Timed out waiting for the server."},
    {kTableLocked, "Table is in use by another client."},
    {kTableReadOnly, "Table is read only."},
    {kNoSuchAlias, "Unknown alias."},
    {kNoSuchTable, "Table does not exist."},
    {kInvalidName, "Invalid table name."},
    {kNoSuchIndex, "Index does not exist."},
    {kIoError, "Disk or file error."},
    {kCorruptTable, "Table is damaged."},
    {kInvalidHandle, "Invalid handle."},
    {kServerShuttingDown, "Server is shutting down."},
    {kTaskFailed, "Server task failed."},
    {kInvalidRequest, "Invalid request."},
    {kUnknownUserOrPassword, "Unknown user name or password."},
    {kCannotConnect, "Cannot locate or connect to network server."},
    {kConnectionLost, "Connection to the server was lost."},
    {kProtocolError, "Protocol error."},
    {kAccessDenied, "Access denied."},
    {kInternalError, "Internal server error."},
    {kTooManyTasks, "Too many server tasks are waiting; try again when some have finished."},
    {kNoThreadForTask, "The server could not start a thread for the task."},
    {kTableIsLink, "The table file is a symbolic link; the server does not follow links in an "
                   "alias."},
    {kTooManyConnections,
     "Too many connections to the server, from this address or in all; try again later."},
    {kTaskCancelled, "Task cancelled."},
    {kCannotPackOnline, "Table cannot be packed online."},
    {kNoFreeConnection, "The database server has no free connection."},
    {kNotPermitted, "The user may not do this."},
};

} // namespace

std::string resultText(ResultCode code) {
    for (const auto& entry : kTexts)
        if (entry.code == code)
            return entry.text;
    return "Unknown error.";
}

} // namespace wire
