// The table component: opening a table to read its data dictionary, and the index listing.
#include "ff/TffBaseTable.h"

#include "ff/Check.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/Registry.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/Transport.h"
#include "wire/ResultCodes.h"

#include <algorithm>

namespace ff {

// Opens a named table through a database component and turns the dictionary the server sends back
// into field and index definitions. OpenAtServer fills the cursor, the database pointer and the
// definitions of the last open; SetActive and GetIndexNames then copy those into the definitions
// callers see. A nonzero cursor is what makes the table count as open, and names and open modes
// can change only while it is zero. CloseAtServer drops the open state but leaves the definitions
// read, which the listing relies on.
TffBaseTable::TffBaseTable() : registration_(this) {}

TffBaseTable::~TffBaseTable() {
    Close();
}

void TffBaseTable::RequireClosed() const {
    if (Active())
        throw EffDatabaseError::ForComponent(
            tableName_, "The table must be closed before performing this operation");
}

void TffBaseTable::SetDatabaseName(const std::string& name) {
    RequireClosed();
    databaseName_ = name;
}

void TffBaseTable::SetSessionName(const std::string& name) {
    RequireClosed();
    sessionName_ = name;
}

void TffBaseTable::SetTableName(const std::string& name) {
    RequireClosed();
    tableName_ = name;
    indexDefs_.SetUpdated(false);
}

void TffBaseTable::SetExclusive(bool exclusive) {
    RequireClosed();
    exclusive_ = exclusive;
}

void TffBaseTable::SetReadOnly(bool readOnly) {
    RequireClosed();
    readOnly_ = readOnly;
}

TffSession& TffBaseTable::Session() const {
    if (TffSession* s = FindSession(sessionName_))
        return *s;
    throw EffDatabaseError::ForComponent(tableName_,
                                         "Table [" + tableName_ + "] has no owning session");
}

void TffBaseTable::OpenAtServer(bool exclusive, bool readOnly, bool fallBackToReadOnly) {
    Session(); // throws when there is none
    TffDatabase* database = FindDatabaseOfSession(sessionName_, databaseName_);
    std::unique_ptr<TffDatabase> temporary;
    if (!database) {
        // No database component of that name: the name is taken as a server alias.
        temporary = std::make_unique<TffDatabase>();
        // Marked before it gets its name, so a lookup by DatabaseName does not return this private
        // database.
        temporary->MarkTemporary();
        temporary->SetSessionName(sessionName_);
        temporary->SetDatabaseName(databaseName_);
        temporary->SetAliasName(databaseName_);
        database = temporary.get();
    }
    database->Open();
    Transport& connection = database->OpenClient()->Connection();

    using wire::OpenMode;
    // Exclusive wins when both flags are set: exclusive and readOnly both true give
    // OpenMode::Exclusive.
    OpenMode mode = exclusive  ? OpenMode::Exclusive
                    : readOnly ? OpenMode::ReadOnly
                               : OpenMode::SharedReadWrite;
    // A negative timeout becomes 10000 ms; 0 is passed on as 0.
    const std::int32_t wait = timeout_ < 0 ? 10000 : timeout_;
    wire::CursorHandle cursor = 0;
    wire::Dictionary dictionary;
    wire::ResultCode code =
        connection.openTable(database->Handle(), tableName_, mode, wait, cursor, dictionary);
    // Only the listing asks for this second try, which has the full wait again. Any other code, or
    // a refusal of a read-only open, goes straight to the throw below.
    if (code == wire::kTableReadOnly && fallBackToReadOnly && mode != OpenMode::ReadOnly) {
        mode = OpenMode::ReadOnly;
        code = connection.openTable(database->Handle(), tableName_, mode, wait, cursor, dictionary);
    }
    if (code != 0)
        throw EffDatabaseError::ForComponent(tableName_, ResultText(code), code, ReasonFor(code));

    // Members change only once the server has accepted the open. On a throw above, the table stays
    // closed and the local temporary database is destroyed, which closes it.
    cursor_ = cursor;
    database_ = database;
    temporaryDatabase_ = std::move(temporary);

    openFieldDefs_.Clear();
    for (const auto& f : dictionary.fields)
        openFieldDefs_.Add(TffFieldDef{f.name, f.type});
    auto indexes = dictionary.indexes;
    // Numbers arriving as 2, 0, 1 end up as 0, 1, 2, so the sequential index comes first; equal
    // numbers keep the server's order.
    std::stable_sort(indexes.begin(), indexes.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    openIndexDefs_.Clear();
    for (const auto& i : indexes) {
        TffIndexDef def{i.number, i.number == 0 ? kSequentialIndexName : i.name, i.keyFields};
        openIndexDefs_.Add(std::move(def));
    }
}

void TffBaseTable::CloseAtServer(bool releaseTemporaryDatabase) {
    const std::uint32_t cursor = cursor_;
    TffDatabase* database = database_;
    // Cleared before anything else happens, so that when the temporary database closes below, this
    // table already counts as closed and no longer points to it.
    cursor_ = 0;
    database_ = nullptr;
    if (database && database->OpenClient()) {
        try {
            Transport& connection = database->OpenClient()->Connection();
            if (!connection.broken())
                connection.closeTable(cursor);
        } catch (const std::exception&) {
            // Gone with its connection: the server released the table already.
        }
    }
    if (releaseTemporaryDatabase)
        temporaryDatabase_.reset(); // closes the database it opened for itself
}

void TffBaseTable::DatabaseClosing() {
    // The closing database may be this table's own temporary one, which is still inside its
    // close: it stays (closed) until the table opens again or goes.
    CloseAtServer(false);
}

void TffBaseTable::SetActive(bool active) {
    if (active == Active())
        return;
    if (!active) {
        CloseAtServer(true);
        return;
    }
    // No fallback here: a table that can only be read fails to open unless ReadOnly was set.
    OpenAtServer(exclusive_, readOnly_, false);
    fieldDefs_ = openFieldDefs_;
    fieldDefs_.SetUpdated(true);
    indexDefs_ = openIndexDefs_;
    indexDefs_.SetUpdated(true);
}

void TffBaseTable::GetIndexNames(std::vector<std::string>& list) {
    if (!indexDefs_.Updated()) {
        if (!Active()) {
            // The listing ignores Exclusive and ReadOnly, so it asks for no more than shared
            // access.
            OpenAtServer(false, false, true);
            // Closing first is fine, since the definitions copied below outlive the cursor.
            CloseAtServer(true);
        }
        if (!fieldDefs_.Updated()) {
            fieldDefs_ = openFieldDefs_;
            fieldDefs_.SetUpdated(true);
        }
        indexDefs_ = openIndexDefs_;
        indexDefs_.SetUpdated(true);
    }
    list.clear();
    for (const auto& def : indexDefs_)
        if (!def.Name.empty())
            list.push_back(def.Name);
}

} // namespace ff
