// BEGIN, COMMIT and ROLLBACK tied to a scope.
#include "ffserver/sqlite/SqliteTransaction.h"

#include "ffserver/sqlite/SqliteConnection.h"

#include <sqlite3.h>

namespace ffserver {

SqliteTransaction::SqliteTransaction(SqliteConnection& db, Mode mode)
    : db_(db), beginCode_(db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN")) {
    ended_ = beginCode_ != SQLITE_OK;
}

SqliteTransaction::~SqliteTransaction() {
    rollback();
}

bool SqliteTransaction::open() const {
    return db_.handle() && sqlite3_get_autocommit(db_.handle()) == 0;
}

int SqliteTransaction::commit() {
    if (ended_)
        return SQLITE_MISUSE;
    const int rc = db_.exec("COMMIT");
    // A failed commit may leave the transaction open (a busy one does): the destructor rolls
    // it back, after the caller has read the connection's message about the commit.
    ended_ = rc == SQLITE_OK;
    return rc;
}

int SqliteTransaction::rollback() {
    if (ended_)
        return SQLITE_OK;
    ended_ = true;
    return open() ? db_.exec("ROLLBACK") : SQLITE_OK;
}

} // namespace ffserver
