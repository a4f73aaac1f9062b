// Who holds a table: the sessions a lock wait of ours ran out on, for the reason a person
// reads.
#pragma once

#include "ffserver/postgres/PostgresConnection.h"

#include <string>
#include <vector>

namespace ffserver {

// Backend `pid` for a person: `backend pid N (user "u", application "a", query started T,
// state)`; only "backend pid N" when it cannot be read. Blocks for one statement on `db`.
std::string describeBackend(PostgresConnection& db, const std::string& pid);

// The other sessions of this database that hold a granted lock on the table `table` of
// `schema` (its heap, TOAST table or one of its indexes), at most three, each as
// `backend pid 123 (user "u", application "a", query started 2026-01-01 10:00:00 UTC, idle in
// transaction)`; empty when there are none or the query fails. Blocks for one statement on
// `db`, which takes no lock on the table. Never throws but for memory.
std::vector<std::string> describeLockHolders(PostgresConnection& db, const std::string& schema,
                                             const std::string& table);

// `reason` followed by "; held by " and each holder.
std::string withLockHolders(std::string reason, const std::vector<std::string>& holders);

} // namespace ffserver
