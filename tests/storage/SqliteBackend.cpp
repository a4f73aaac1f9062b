// The conformance suite's directory of SQLite files.
#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "tests/storage/StorageBackend.h"
#include "tests/support/TempDir.h"

#include <sqlite3.h>
#include <stdexcept>

namespace ffserver::test {

namespace {

// Every table has its own file. Each check or change opens a connection and closes it on return,
// so the backend holds no SQLite lock between calls that could block the engine.
class SqliteBackend final : public StorageBackend {
public:
    AliasEntry writeDemo(const std::string& name, const DemoOptions& options) override {
        writeDemoAlias(directory(), options);
        return AliasEntry{name, directory()};
    }

    // For /tmp/x/demo this gives /tmp/x/./demo/, the same directory under a different string. It
    // is built from the path alone, so it may be called before writeDemo.
    AliasEntry sameplaceAlias(const std::string& name) override {
        // With a "." step and a trailing slash. (Not through a symbolic link: the storage
        // opens no table file through one.)
        return AliasEntry{name, (dir_.path() / "." / "demo").string() + "/"};
    }

    std::int64_t liveRows(const std::string& table) override {
        // Inside each file the table is called data; the caller's name selects the file, not the
        // SQL table.
        return queryNumber(table, "SELECT count(*) FROM \"data\"");
    }

    std::string soundness(const std::string& table) override {
        SqliteConnection db(file(table).string(), false);
        // A sound file gives the single row "ok". A damaged one may give several rows, of which
        // the first is returned.
        auto check = db.prepare("PRAGMA integrity_check");
        if (check.step() != SQLITE_ROW)
            throw std::runtime_error("integrity_check of " + table + " gave no answer");
        return check.columnText(0);
    }

    std::int64_t bytes(const std::string& table) override {
        // The file holds the table and its indexes together, so its length covers both, free pages
        // included. A missing file throws.
        return static_cast<std::int64_t>(std::filesystem::file_size(file(table)));
    }

    // Unlike in PostgreSQL the table matters here, as it tells which file holds the index.
    void dropIndex(const std::string& table, const std::string& index) override {
        exec(table, "DROP INDEX " + quoteIdentifier(index));
    }

    void createIndex(const std::string& table, const std::string& index,
                     const std::string& column) override {
        exec(table, "CREATE INDEX " + quoteIdentifier(index) + " ON \"data\" (" +
                        quoteIdentifier(column) + ")");
    }

    void deleteEvery(const std::string& table, const std::string& column, int every) override {
        // With `every` at 2, rows 2, 4, 6 and so on go. The statement is committed on return, so
        // there is no transaction to wait for.
        exec(table, "DELETE FROM \"data\" WHERE " + quoteIdentifier(column) + " % " +
                        std::to_string(every) + " = 0");
    }

private:
    std::filesystem::path directory() const { return dir_.path() / "demo"; }
    std::filesystem::path file(const std::string& table) const {
        // Asks the storage itself for the file name, so the checks open the same file as the
        // engine.
        return SqliteStorage::tableFile({directory(), table});
    }

    std::int64_t queryNumber(const std::string& table, const std::string& sql) {
        SqliteConnection db(file(table).string(), false);
        std::int64_t value = -1;
        // The message is read from the open connection, so the throw has to happen while `db` is
        // still in scope.
        if (db.queryInt64(sql, value) != SQLITE_OK)
            throw std::runtime_error(sql + " on " + table + ": " + sqlite3_errmsg(db.handle()));
        return value;
    }

    void exec(const std::string& table, const std::string& sql) {
        SqliteConnection db(file(table).string(), true);
        if (db.exec(sql) != SQLITE_OK)
            throw std::runtime_error(sql + " on " + table + ": " + sqlite3_errmsg(db.handle()));
    }

    // The aliases handed out lead into this directory, so the backend must outlive an engine that
    // uses them; the suite resets its engine first in TearDown.
    testing_support::TempDir dir_;
};

} // namespace

std::unique_ptr<StorageBackend> makeSqliteBackend() {
    return std::make_unique<SqliteBackend>();
}

} // namespace ffserver::test
