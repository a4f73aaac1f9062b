// The session component: the listings and the task-status query, over its client.
#pragma once

#include "ff/Registration.h"
#include "ff/TffDBListItem.h"
#include "ff/TffRebuildStatus.h"
#include "wire/SpaceFigures.h"
#include "wire/TaskInfo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ff {

class TffClient;
class TffDatabase;

// A session belongs to the client named by its ClientName, and the databases whose
// SessionName equals its name (ignoring case) belong to it. Registered by name while it
// lives. Not thread-safe. Every call below blocks until the server answers.
class TffSession : public TffDBListItem {
public:
    // Registers the session `sessionName` of the client `clientName`. The caller owns it.
    explicit TffSession(std::string sessionName, std::string clientName = "[automatic]");
    ~TffSession() override;

    const std::string& SessionName() const { return name_; }
    const std::string& ClientName() const { return clientName_; }
    // Whether this is its client's default session. Setting it true clears the mark of every
    // other session of the same client.
    bool IsDefault() const { return isDefault_; }
    void SetIsDefault(bool isDefault);

    // The client of this session. Throws EffDatabaseError "FlashFiler: <session>: Session [%s]
    // has no owning client [no error code]" when no client of that name exists.
    TffClient& Client() const;

    // The alias-name listing. Empties `list`; opens the session (and the client) when closed;
    // asks the server for its aliases; appends each name not yet in the list (ignoring case),
    // in the server's order; closes the session and the client again if they were closed.
    // Returns the server's code for the alias request instead of raising it; failing to
    // connect or log on throws EffDatabaseError.
    std::int32_t GetAliasNames(std::vector<std::string>& list);

    // The table-name listing. Empties `list`. For a non-empty `alias`: the database of this
    // session whose DatabaseName equals `alias` (ignoring case), or else, when the server
    // lists that alias, a temporary database on it; opens it when closed, appends the names
    // of its tables matching `pattern` ("" or "*": all; '*' and '?' wildcards) in the
    // server's order, followed by "." and the extension when `extensions` is set; closes the
    // database again if it was closed and discards a temporary one. An alias known neither
    // way gives an empty list and no error. `systemTables` has no effect. Throws
    // EffDatabaseError on failure.
    void GetTableNames(const std::string& alias, const std::string& pattern, bool extensions,
                       bool systemTables, std::vector<std::string>& list);

    // The task-status query. Task -1 is answered here without the server: returns 0,
    // `finished` true, `status` all zero but its finished byte 1. Otherwise opens the session
    // when closed and asks the server, which holds the answer back briefly (50 ms by default)
    // until the task moves, so back-to-back polling costs little. Returns the server's code:
    // 8712 for a task it does not know; a task that failed answers its own code. On 0,
    // `finished` equals status.finished != 0. A lost connection throws EffDatabaseError.
    std::int32_t GetTaskStatus(std::int32_t taskId, bool& finished, TffRebuildStatus& status);

    // The space figures a finished check task (TffDatabase::CheckTable) measured: the table's
    // first, then its indexes', with the table's last rebuild and pack on record. Empties
    // `space` first. Opens the session when closed. Returns the server's code: 8712 for a task
    // it does not know, the check's own code when it failed, 8725 "Invalid request." for a task
    // that is not a check or has not finished. A lost connection throws EffDatabaseError.
    std::int32_t GetTaskFigures(std::int32_t taskId, wire::TableSpace& space);

    // The server's task list: its running, queued and recently finished tasks, whoever
    // started them, in id order. Opens the session when closed. Returns the server's code; a
    // lost connection throws EffDatabaseError.
    std::int32_t GetTasks(std::vector<wire::TaskInfo>& tasks);

    // Asks the server to cancel a queued or running task; it rolls back and ends with 8736
    // "Task cancelled." (GetTaskStatus tells when). Returns at once with the server's code:
    // 0 also for a task that has already finished, 8712 for one it does not know. Opens the
    // session when closed; a lost connection throws EffDatabaseError.
    std::int32_t CancelTask(std::int32_t taskId);

    // The database of this session named `databaseName` (ignoring case), or nullptr.
    TffDatabase* FindDatabase(const std::string& databaseName) const;

protected:
    void DoOpen() override;  // opens the client when closed
    void DoClose() override; // closes this session's databases and tables

private:
    std::string name_;
    std::string clientName_;
    bool isDefault_ = false;
    Registration<TffSession> registration_; // last: registered once made
};

} // namespace ff
