// The conformance suite's PostgreSQL database.
#include "ffserver/postgres/PostgresDemo.h"
#include "tests/postgres/PgCluster.h"
#include "tests/storage/StorageBackend.h"

namespace ffserver::test {

namespace {

// `name` as an SQL identifier, quoted as PostgreSQL spells it.
std::string quoted(const std::string& name) {
    // A double quote inside the name is doubled: a"b becomes "a""b". Quoting also keeps upper
    // case, since PostgreSQL folds a bare Orders to orders.
    std::string out = "\"";
    for (const char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// `name` as an SQL string literal.
std::string literal(const std::string& name) {
    // A single quote inside is doubled: it's becomes 'it''s'.
    std::string out = "'";
    for (const char c : name)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Each backend works in the one database it holds, and the checks query that database directly
// rather than through the engine.
class PostgresBackend final : public StorageBackend {
public:
    // Meant to run once per backend: CREATE EXTENSION is an error where the extension already
    // exists. The wait comes last, because rows deleted during the writing cannot be reclaimed
    // while an older transaction might still see them.
    AliasEntry writeDemo(const std::string& name, const DemoOptions& options) override {
        writeDemoDatabase(db_.address(), "public", options);
        // Measured figures need the extension; without it they are estimates.
        db_.exec("CREATE EXTENSION pgstattuple");
        // Other tests write in their own databases of the same cluster meanwhile.
        db_.awaitOlderTransactions();
        return AliasEntry{name, db_.address()};
    }

    // Needs just the database, not its tables, so it may be called before writeDemo, as the test
    // of shared table locks does.
    AliasEntry sameplaceAlias(const std::string& name) override {
        // The URI form of the keyword address, the socket directory percent-encoded.
        std::string host;
        // A directory /tmp/pg becomes %2Ftmp%2Fpg. Slashes alone are encoded, so the path must
        // hold no other character that a URI reserves.
        for (const char c : pg_test::socketDirectory())
            host += c == '/' ? std::string("%2F") : std::string(1, c);
        return AliasEntry{name, "postgresql:///" + db_.name() + "?host=" + host +
                                    "&port=5432&user=postgres"};
    }

    std::int64_t liveRows(const std::string& table) override {
        return std::stoll(db_.scalar("SELECT count(*) FROM " + quoted(table)));
    }

    std::string soundness(const std::string& table) override {
        // The name is quoted twice: as an identifier, then as a string, giving
        // '"Orders"'::regclass. Without the inner quotes the cast would look for orders. Indexes
        // marked invalid, such as a failed concurrent build leaves, are listed; an empty answer
        // counts as sound.
        const std::string invalid =
            db_.scalar("SELECT string_agg(indexrelid::regclass::text, ', ') FROM pg_index "
                       "WHERE NOT indisvalid AND indrelid = " +
                       literal(quoted(table)) + "::regclass");
        return invalid.empty() ? "ok" : "invalid indexes: " + invalid;
    }

    std::int64_t bytes(const std::string& table) override {
        // This size includes the indexes and any TOAST data, not the table's rows alone.
        return std::stoll(
            db_.scalar("SELECT pg_total_relation_size(" + literal(quoted(table)) + ")"));
    }

    // The table is not needed: an index name is unique within its schema in PostgreSQL.
    void dropIndex(const std::string&, const std::string& index) override {
        db_.exec("DROP INDEX " + quoted(index));
    }

    void createIndex(const std::string& table, const std::string& index,
                     const std::string& column) override {
        db_.exec("CREATE INDEX " + quoted(index) + " ON " + quoted(table) + " (" + quoted(column) +
                 ")");
    }

    void deleteEvery(const std::string& table, const std::string& column, int every) override {
        db_.exec("DELETE FROM " + quoted(table) + " WHERE " + quoted(column) + " % " +
                 std::to_string(every) + " = 0");
        // As in writeDemo, the deleted rows become reclaimable when no older transaction can see
        // them; a pack started sooner might leave them in place.
        db_.awaitOlderTransactions();
    }

private:
    // Made with the backend, so its address is known before any table is written.
    pg_test::TestDatabase db_;
};

} // namespace

std::unique_ptr<StorageBackend> makePostgresBackend() {
    return std::make_unique<PostgresBackend>();
}

} // namespace ffserver::test
