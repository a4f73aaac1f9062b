// A SQLite transaction that cannot be left open by an early return.
#pragma once

struct sqlite3;

namespace ffserver {

class SqliteConnection;

// One transaction on one connection: begun when made, rolled back when destroyed unless it
// was committed or rolled back before. Errors are SQLite result codes, as the connection's
// are; nothing here throws. Not thread-safe: it belongs to the connection's thread. The
// connection must outlive it.
class SqliteTransaction {
public:
    // Deferred takes locks as the statements need them; Immediate takes the write
    // reservation at once, so that no other writer can come between.
    enum class Mode { Deferred, Immediate };

    // Begins the transaction (blocks up to the connection's busy timeout for a lock). Check
    // beginCode() afterwards: on failure nothing is open and the destructor does nothing.
    explicit SqliteTransaction(SqliteConnection& db, Mode mode = Mode::Deferred);
    // Rolls back what is still open; never throws, whatever the rollback answers.
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // The SQLite code of the BEGIN (SQLITE_OK when the transaction is open).
    int beginCode() const { return beginCode_; }
    // Makes the changes durable (blocks for the journal's syncs); the SQLite code. After a
    // failed commit the connection's error message is still the commit's; whatever SQLite
    // left open is rolled back by rollback() or the destructor.
    int commit();
    // Ends the transaction without its changes; the SQLite code. SQLITE_OK when nothing was
    // open any more (SQLite ends a transaction by itself after some errors).
    int rollback();

private:
    // Whether the connection is still inside a transaction (SQLite may have ended it).
    bool open() const;

    SqliteConnection& db_;
    int beginCode_;
    bool ended_ = false;
};

} // namespace ffserver
