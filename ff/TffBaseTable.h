// The table component's base: a named table of a database, its definitions and listings.
#pragma once

#include "ff/Registration.h"
#include "ff/TffFieldDefs.h"
#include "ff/TffIndexDefs.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ff {

class TffDatabase;
class TffSession;
class TffClient;

// A table works through the database named DatabaseName in the session named SessionName.
// Not thread-safe. The caller owns it; destroying it closes it. Every call that talks to the
// server blocks until it answers.
class TffBaseTable {
public:
    virtual ~TffBaseTable();
    TffBaseTable(const TffBaseTable&) = delete;
    TffBaseTable& operator=(const TffBaseTable&) = delete;

    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& name); // closed tables only
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& name); // closed tables only
    // Setting the name stores it and marks the index definitions out of date (not the field
    // definitions). Closed tables only: on an open table throws EffDatabaseError
    // "FlashFiler: <TableName>: The table must be closed before performing this operation
    // [no error code]".
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& name);
    // The time limit in milliseconds that the table gives its requests (the open waits this
    // long for a conflicting open to go). 10000 by default.
    std::int32_t Timeout() const { return timeout_; }
    void SetTimeout(std::int32_t ms) { timeout_ = ms; }
    // How Open opens the table: exclusively, and/or read-only. Closed tables only.
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool exclusive);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool readOnly);

    TffIndexDefs& IndexDefs() { return indexDefs_; }
    TffFieldDefs& FieldDefs() { return fieldDefs_; }

    // The owning session by SessionName; throws as TffDatabase::Session does.
    TffSession& Session() const;

    // The index-name listing. When the index definitions are out of date, reads them first:
    // opens the database when closed, opens the table shared for reading and writing (read
    // only when the server answers "Table is read only."), waiting at most Timeout; reads
    // the field definitions when they are out of date and the index definitions, index 0
    // ("Sequential Access Index") first; closes the table again. Then empties `list` and
    // appends every non-empty index name in number order. Throws EffDatabaseError
    // "FlashFiler: <TableName>: <text> [$<hex>/<code>]" when the server refuses.
    void GetIndexNames(std::vector<std::string>& list);

    // Open state of the table at the server (the listing above does not leave it open).
    bool Active() const { return cursor_ != 0; }
    // Opens the table with Exclusive/ReadOnly, waiting at most Timeout, and reads its
    // definitions. Throws EffDatabaseError as GetIndexNames does.
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

    // Name the client gives index 0.
    static constexpr const char* kSequentialIndexName = "Sequential Access Index";

    // Internal: the database under the open table is closing; close the table at the server
    // (failures ignored) and drop the open state. Never throws.
    void DatabaseClosing();
    TffDatabase* OpenDatabase() const { return database_; }

protected:
    TffBaseTable();

private:
    void OpenAtServer(bool exclusive, bool readOnly, bool fallBackToReadOnly);
    // Closes the table at the server; `releaseTemporaryDatabase` also frees the database the
    // table opened for itself, if any.
    void CloseAtServer(bool releaseTemporaryDatabase);
    void RequireClosed() const;

    std::string databaseName_;
    std::string sessionName_ = "[automatic]";
    std::string tableName_;
    std::int32_t timeout_ = 10000;
    bool exclusive_ = false;
    bool readOnly_ = false;
    TffIndexDefs indexDefs_;
    TffFieldDefs fieldDefs_;
    std::uint32_t cursor_ = 0;
    TffDatabase* database_ = nullptr; // the database the open table goes through
    // The database the table opened for itself when no database had DatabaseName. When it closed
    // under the open table (its session or client closed), it stays, closed, until the next
    // open or the table's end: it was still inside its own close then.
    std::unique_ptr<TffDatabase> temporaryDatabase_;
    // The definitions read at the last open, for a listing while the table is open.
    TffIndexDefs openIndexDefs_;
    TffFieldDefs openFieldDefs_;
    Registration<TffBaseTable> registration_; // last: registered once made
};

} // namespace ff
