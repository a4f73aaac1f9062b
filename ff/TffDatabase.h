// The database component: one open alias of a session, and the task start requests.
#pragma once

#include "ff/Registration.h"
#include "ff/TffDBListItem.h"

#include <cstdint>
#include <string>

namespace ff {

class TffSession;
class TffClient;

// A database opens the server alias AliasName in the session named SessionName. Registered
// while it lives so that tables and listings find it by DatabaseName. Not thread-safe. The
// caller owns it; destroying it closes it.
class TffDatabase : public TffDBListItem {
public:
    TffDatabase(); // DatabaseName "", SessionName "[automatic]", AliasName "", closed
    ~TffDatabase() override;

    // The name tables and listings use for this database. Changing it on an open database
    // throws the same error as AliasName.
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& name);
    // The session's name, "[automatic]" by default. Closed databases only, as above.
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& name);
    // The server alias the database opens. May be changed only while closed; otherwise throws
    // EffDatabaseError "FlashFiler: <DatabaseName>: The database must be closed before
    // performing this operation [no error code]".
    const std::string& AliasName() const { return aliasName_; }
    void SetAliasName(const std::string& alias);

    // The owning session, found by SessionName (ignoring case). Throws EffDatabaseError
    // "FlashFiler: <DatabaseName>: Database [<DatabaseName>] has no owning session [no error
    // code]" when there is none.
    TffSession& Session() const;

    // Start a rebuild of index `indexNumber` (0: the sequential access index) of `tableName`
    // on the server. `taskId` is set to -1 first and stays -1 on failure; on 0 it names the
    // task. The name is cut to 255 characters; an empty name throws EffDatabaseError
    // "FlashFiler: <DatabaseName>: Table name must not be empty [no error code]". Opens the
    // database when closed. Returns the server's code; a lost connection throws.
    // When a table component of this database listed that table's indexes, the request
    // carries the name it listed at that number: the server then rebuilds that very index
    // (wherever the catalogue has moved it since) or answers 8719 when it is gone.
    std::int32_t ReIndexTable(const std::string& tableName, std::int32_t indexNumber,
                              std::int32_t& taskId);
    // The same with the index named by the caller: `indexName` is the name the caller saw at
    // `indexNumber` ("" to go by the number alone, as for index 0).
    std::int32_t ReIndexTable(const std::string& tableName, std::int32_t indexNumber,
                              const std::string& indexName, std::int32_t& taskId);
    // Start packing `tableName`; as ReIndexTable. Offline unless the alias says otherwise.
    std::int32_t PackTable(const std::string& tableName, std::int32_t& taskId);
    // The same, online when `online` is set: the table stays readable and writable while it
    // is packed (a PostgreSQL alias, through pg_repack); a server that cannot pack the table
    // online answers the code of why, and the task's reason says it.
    std::int32_t PackTable(const std::string& tableName, bool online, std::int32_t& taskId);
    // Start a check of `tableName`: a task that measures the space figures of the table and
    // its indexes and changes nothing. Follow it with GetTaskStatus; once it has finished,
    // TffSession::GetTaskFigures gives the figures. Otherwise as ReIndexTable.
    std::int32_t CheckTable(const std::string& tableName, std::int32_t& taskId);

    // The server's handle of the open database. Internal to the library.
    std::uint32_t Handle() const { return handle_; }
    // The client whose connection holds the open database; nullptr while closed. Internal.
    TffClient* OpenClient() const { return openClient_; }
    // Internal: a database a listing or a table made for itself; lookups by name skip it.
    void MarkTemporary() { temporary_ = true; }
    bool IsTemporary() const { return temporary_; }

    // Longest table name sent to the server; longer names are cut.
    static constexpr std::size_t kMaxTableNameLength = 255;

protected:
    // Opens the session (and client) first. Throws EffDatabaseError "FlashFiler:
    // <DatabaseName>: <text> [$<hex>/<code>]" when the server refuses the alias.
    void DoOpen() override;
    void DoClose() override; // closes the tables open through this database first

private:
    void RequireClosed() const;
    std::string databaseName_;
    std::string sessionName_ = "[automatic]";
    std::string aliasName_;
    std::uint32_t handle_ = 0;
    TffClient* openClient_ = nullptr;
    bool temporary_ = false;
    Registration<TffDatabase> registration_; // last: registered once made
};

} // namespace ff
