// The living components and the relations between them. Private to ff/.
//
// A component reaches the one it is built on (table -> database -> session -> client) by name
// (FindSession and FindClient in Defaults.h, which read the lists through here), and an owner
// reaches what depends on it (the sessions of a client, the databases of a session, the tables open
// through a database) through the relations below, so that no two components need each other's
// headers. Registry.cpp, the one file that knows every kind, keeps the lists that Registration
// (Registration.h) fills.
#pragma once

#include "ff/Registration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ff {

// TffClient, TffSession, TffDatabase and TffBaseTable come declared with Registration.h.
class TffDBListItem;

// Name comparison of components: ignores ASCII letter case.
bool SameName(const std::string& a, const std::string& b);

// The relations. None blocks or throws, except where said; the lists they return are
// snapshots, so the caller may close what they name.

// The living clients and sessions, in the order they were made.
std::vector<TffClient*> Clients();
std::vector<TffSession*> Sessions();
// The sessions whose ClientName is `clientName`, in the order they were made.
std::vector<TffDBListItem*> SessionsOfClient(const std::string& clientName);
// The databases (temporary ones too) whose SessionName is `sessionName`.
std::vector<TffDBListItem*> DatabasesOfSession(const std::string& sessionName);
// The first database that is not temporary whose SessionName is `sessionName` and whose
// DatabaseName is `databaseName`, or nullptr.
TffDatabase* FindDatabaseOfSession(const std::string& sessionName, const std::string& databaseName);
// The name a table component of `database` (same session and DatabaseName) listed at
// `indexNumber` of `tableName` with its current index definitions, or "" when none did (or
// for index 0, which the server knows by number alone).
std::string ListedIndexName(const TffDatabase& database, const std::string& tableName,
                            std::int32_t indexNumber);
// Tells every table open through `database` that it is closing (TffBaseTable::DatabaseClosing).
void CloseTablesOpenThrough(const TffDatabase* database);
// Clears the IsDefault mark of every client, or of every session of `clientName`.
void ClearDefaultClientMarks();
void ClearDefaultSessionMarks(const std::string& clientName);

// Opens `session` for a database about to open in it: a client whose connection broke is
// closed first (closing what used that connection), then the session and its client open.
// Returns the session's client. Blocks while connecting; throws EffDatabaseError as
// TffSession::Client and Open do.
TffClient& OpenSessionForDatabase(TffSession& session);

} // namespace ff
