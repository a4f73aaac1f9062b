// The database component: opening an alias and starting rebuild and pack tasks.
#include "ff/TffDatabase.h"

#include "ff/Check.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/Registry.h"
#include "ff/TffClient.h"
#include "ff/Transport.h"

namespace ff {

// Opens a server alias through its session's client and starts rebuild, pack and check tasks on
// tables of that alias. While the database is open, the handle and the client pointer are both
// set, and each task request uses them after calling Open. Server refusals of a task come back as
// return codes, whereas a failed open or an empty table name throws.
TffDatabase::TffDatabase() : registration_(this) {}

TffDatabase::~TffDatabase() {
    Close();
}

void TffDatabase::RequireClosed() const {
    if (Active())
        throw EffDatabaseError::ForComponent(
            databaseName_, "The database must be closed before performing this operation");
}

void TffDatabase::SetDatabaseName(const std::string& name) {
    RequireClosed();
    databaseName_ = name;
}

void TffDatabase::SetSessionName(const std::string& name) {
    RequireClosed();
    sessionName_ = name;
}

void TffDatabase::SetAliasName(const std::string& alias) {
    RequireClosed();
    aliasName_ = alias;
}

TffSession& TffDatabase::Session() const {
    if (TffSession* s = FindSession(sessionName_))
        return *s;
    throw EffDatabaseError::ForComponent(databaseName_,
                                         "Database [" + databaseName_ + "] has no owning session");
}

void TffDatabase::DoOpen() {
    TffClient& client = OpenSessionForDatabase(Session());
    wire::DatabaseHandle handle = 0;
    const wire::ResultCode code = client.Connection().openDatabase(aliasName_, handle);
    // A database without a name of its own is reported under its alias.
    if (code != 0)
        throw EffDatabaseError::ForComponent(databaseName_.empty() ? aliasName_ : databaseName_,
                                             ResultText(code), code, ReasonFor(code));
    handle_ = handle;
    openClient_ = &client;
}

void TffDatabase::DoClose() {
    // Must run while openClient_ is still set, since each table reaches the server through it to
    // close its cursor.
    CloseTablesOpenThrough(this);
    TffClient* client = openClient_;
    openClient_ = nullptr;
    const wire::DatabaseHandle handle = handle_;
    handle_ = 0;
    // When the client itself is closing, Active() is already false, so no closeDatabase is sent
    // and the handle ends with the connection.
    if (client && client->Active()) {
        try {
            Transport& connection = client->Connection();
            if (!connection.broken())
                connection.closeDatabase(handle);
        } catch (const std::exception&) {
            // The connection is gone, and the server released the database with it.
        }
    }
}

namespace {

std::string cutTableName(const std::string& databaseName, const std::string& tableName) {
    if (tableName.empty())
        throw EffDatabaseError::ForComponent(databaseName, "Table name must not be empty");
    // A name of 300 characters is sent as its first 255; shorter ones pass unchanged.
    return tableName.substr(0, TffDatabase::kMaxTableNameLength);
}

} // namespace

std::int32_t TffDatabase::ReIndexTable(const std::string& tableName, std::int32_t indexNumber,
                                       std::int32_t& taskId) {
    taskId = -1;
    const std::string name = cutTableName(databaseName_, tableName);
    // The lookup gets the cut name, the same one the request will carry. Cutting it again in the
    // other overload changes nothing.
    return ReIndexTable(name, indexNumber, ListedIndexName(*this, name, indexNumber), taskId);
}

std::int32_t TffDatabase::ReIndexTable(const std::string& tableName, std::int32_t indexNumber,
                                       const std::string& indexName, std::int32_t& taskId) {
    // Reset before the name check, so the caller sees -1 even when this throws.
    taskId = -1;
    const std::string name = cutTableName(databaseName_, tableName);
    // Follows the name check, so an empty name fails without opening a connection. Once Open
    // returns, openClient_ is not null.
    Open();
    wire::TaskId task = -1;
    const wire::ResultCode code =
        openClient_->Connection().startRebuild(handle_, name, indexNumber, indexName, task);
    // The caller's id changes only on code 0; after a refusal it stays -1, whatever the transport
    // left in the local one.
    if (code == 0)
        taskId = task;
    return code;
}

std::int32_t TffDatabase::PackTable(const std::string& tableName, std::int32_t& taskId) {
    return PackTable(tableName, false, taskId);
}

std::int32_t TffDatabase::PackTable(const std::string& tableName, bool online,
                                    std::int32_t& taskId) {
    taskId = -1;
    const std::string name = cutTableName(databaseName_, tableName);
    Open();
    wire::TaskId task = -1;
    const wire::ResultCode code = openClient_->Connection().startPack(handle_, name, online, task);
    if (code == 0)
        taskId = task;
    return code;
}

std::int32_t TffDatabase::CheckTable(const std::string& tableName, std::int32_t& taskId) {
    taskId = -1;
    const std::string name = cutTableName(databaseName_, tableName);
    // As with a rebuild, a closed database is opened here and stays open after the call.
    Open();
    wire::TaskId task = -1;
    const wire::ResultCode code = openClient_->Connection().startCheck(handle_, name, task);
    if (code == 0)
        taskId = task;
    return code;
}

} // namespace ff
