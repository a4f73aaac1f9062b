// The session component: alias and table listings and the task-status query.
#include "ff/TffSession.h"

#include "ff/Check.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/Registry.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/Transport.h"

#include <cstring>
#include <memory>

namespace ff {

namespace {

// Runs a session's listings and task requests over the connection of the client it belongs to. A
// request that needs the server opens the session first, which opens the client, and then goes
// through the client's Transport. The listings put back what they opened: GetAliasNames closes the
// session and client, GetTableNames the database. The task requests leave the session open, so
// repeated polls reuse one connection. Result codes are returned to the caller, except in
// GetTableNames, which turns them into exceptions.
void appendUnique(std::vector<std::string>& list, const std::string& name) {
    for (const auto& existing : list)
        if (SameName(existing, name))
            return;
    list.push_back(name);
}

} // namespace

TffSession::TffSession(std::string sessionName, std::string clientName)
    : name_(std::move(sessionName)), clientName_(std::move(clientName)), registration_(this) {}

TffSession::~TffSession() {
    Close();
}

// The clearing call gets only the client's name and cannot spare this session, so this session's
// own mark has to be written after it.
void TffSession::SetIsDefault(bool isDefault) {
    if (isDefault)
        ClearDefaultSessionMarks(clientName_);
    isDefault_ = isDefault;
}

// Looked up by name on each call with no pointer kept, so the session holds nothing that could
// dangle when a client goes away.
TffClient& TffSession::Client() const {
    if (TffClient* c = FindClient(clientName_))
        return *c;
    throw EffDatabaseError::ForComponent(name_, "Session [" + name_ + "] has no owning client");
}

// A client can still be Active while its connection is broken, so both are tested before it is
// opened.
void TffSession::DoOpen() {
    TffClient& client = Client();
    // A connection that broke is replaced: closing the client closes what used it.
    if (client.Active() && client.Connection().broken())
        client.Close();
    client.Open();
}

// The client stays open here, which is why GetAliasNames closes it separately.
void TffSession::DoClose() {
    for (TffDBListItem* database : DatabasesOfSession(name_))
        database->Close();
}

TffDatabase* TffSession::FindDatabase(const std::string& databaseName) const {
    return FindDatabaseOfSession(name_, databaseName);
}

std::int32_t TffSession::GetAliasNames(std::vector<std::string>& list) {
    list.clear();
    TffClient& client = Client();
    // Both states must be read before Open, which changes them; restore relies on the values from
    // before.
    const bool clientWasActive = client.Active();
    const bool sessionWasActive = Active();
    auto restore = [&] {
        if (!sessionWasActive)
            Close();
        if (!clientWasActive)
            client.Close();
    };
    Open();
    std::vector<std::string> names;
    std::int32_t code = 0;
    try {
        code = client.Connection().listAliases(names);
    } catch (...) {
        // A lost connection arrives as an exception, not as a code, so the earlier state is put
        // back here too before the exception goes on.
        restore();
        throw;
    }
    for (const auto& name : names)
        appendUnique(list, name);
    restore();
    return code;
}

void TffSession::GetTableNames(const std::string& alias, const std::string& pattern,
                               bool extensions, bool /*systemTables*/,
                               std::vector<std::string>& list) {
    list.clear();
    if (alias.empty())
        return;
    // `database` only borrows: it points to a registered database or to the one `temporary` owns,
    // which is destroyed on each way out, exceptions included.
    TffDatabase* database = FindDatabase(alias);
    std::unique_ptr<TffDatabase> temporary;
    if (!database) {
        std::vector<std::string> aliases;
        Open();
        Check(Client().Connection().listAliases(aliases));
        bool known = false;
        for (const auto& a : aliases)
            known = known || SameName(a, alias);
        // An alias the server does not list is no error: the caller gets the list emptied above.
        if (!known)
            return;
        temporary = std::make_unique<TffDatabase>();
        temporary->MarkTemporary();
        temporary->SetSessionName(name_);
        temporary->SetDatabaseName(alias);
        temporary->SetAliasName(alias);
        database = temporary.get();
    }
    const bool wasActive = database->Active();
    database->Open();
    std::vector<std::string> names;
    std::int32_t code = 0;
    try {
        code = database->OpenClient()->Connection().listTables(database->AliasName(), pattern,
                                                               extensions, names);
    } catch (...) {
        if (!wasActive)
            database->Close();
        throw;
    }
    // Closing comes before the code is looked at, so a failed listing also leaves the database as
    // it was found.
    if (!wasActive)
        database->Close();
    if (code != 0)
        throw EffDatabaseError::ForComponent(database->DatabaseName(), ResultText(code), code,
                                             ReasonFor(code));
    // Reached only on success, so after a failure the caller's list is empty and never half
    // filled.
    list = std::move(names);
}

std::int32_t TffSession::GetTaskStatus(std::int32_t taskId, bool& finished,
                                       TffRebuildStatus& status) {
    if (taskId == -1) {
        // No task: answered here, as a task that has finished.
        std::memset(&status, 0, sizeof status);
        status.finished = 1;
        finished = true;
        return 0;
    }
    Open();
    Transport& connection = Client().Connection();
    wire::RebuildStatus server;
    const wire::ResultCode code = connection.taskStatus(taskId, connection.statusWaitMs(), server);
    // The answer is encoded to its wire bytes and laid over the packed struct, whose asserted
    // offsets make the copy valid. This also happens for a non-zero code, so callers look at the
    // code before `finished`.
    const auto bytes = server.encode();
    std::memcpy(&status, bytes.data(), sizeof status);
    finished = status.finished != 0;
    return code;
}

std::int32_t TffSession::GetTaskFigures(std::int32_t taskId, wire::TableSpace& space) {
    // Reset before Open, so that a failure to connect cannot leave the figures of an earlier task
    // in place.
    space = wire::TableSpace{};
    Open();
    return Client().Connection().taskFigures(taskId, space);
}

std::int32_t TffSession::GetTasks(std::vector<wire::TaskInfo>& tasks) {
    tasks.clear();
    Open();
    return Client().Connection().listTasks(tasks);
}

std::int32_t TffSession::CancelTask(std::int32_t taskId) {
    Open();
    return Client().Connection().cancelTask(taskId);
}

} // namespace ff
