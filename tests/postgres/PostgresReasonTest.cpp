// What a PostgreSQL failure tells the person who sees it: what it concerns, and PostgreSQL's
// own words for why, never a password.
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresErrors.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/postgres/PostgresFixture.h"

#include <gtest/gtest.h>

namespace pg_test {
namespace {

using namespace ffserver;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PostgresReasons : public PostgresEngine {
protected:
    void TearDown() override {
        PostgresEngine::TearDown();
        if (!role_.empty())
            execAdmin("DROP ROLE IF EXISTS " + role_);
    }

    // A login role that owns the demo tables but not "Theirs", a table of the superuser; the
    // engine connects as that role.
    void startAsMaintainer() {
        writeDemo(200, 2);
        role_ = "maint_" + db_->name();
        execAdmin("CREATE ROLE " + role_ + " LOGIN");
        // Where the data directory is, for the free disk space check before a pack.
        execAdmin("GRANT pg_read_all_settings TO " + role_);
        db_->exec("ALTER TABLE \"Orders\" OWNER TO " + role_);
        db_->exec("ALTER TABLE \"Invoices\" OWNER TO " + role_);
        db_->exec("CREATE TABLE \"Theirs\" (id integer PRIMARY KEY)");
        db_->exec("GRANT SELECT ON \"Theirs\" TO " + role_);
        startEngine(500, false, role_);
    }

    std::string role_;
};

TEST_F(PostgresReasons, AnAliasThatCannotBeOpenedSaysWhy) {
    const std::string missing = "nosuch_" + db_->name();
    const struct {
        const char* what;
        std::string address;
        std::string schema;
        ResultCode code;
        std::string reasonHas;
    } cases[] = {
        {"no such database", address(missing), "public", kCannotConnect,
         "database \"" + missing + "\" does not exist"},
        {"nothing on that port",
         "host=" + socketDirectory() + " port=5999 dbname=" + db_->name() + " user=postgres",
         "public", kCannotConnect, ".s.PGSQL.5999"},
        {"a password in the address is never repeated",
         "postgresql://postgres:S3cret@/" + missing + "?host=" + socketDirectory(), "public",
         kCannotConnect, "does not exist"},
        {"no such schema", db_->address(), "nosuch", kNoSuchAlias,
         "the database has no schema \"nosuch\""},
    };
    for (const auto& c : cases) {
        ServerConfig config;
        AliasEntry sales{"Sales", c.address};
        sales.settings["schema"] = c.schema;
        config.aliases.push_back(sales);
        EngineOptions options;
        options.providers = builtInStorageProviders();
        options.log = [](const std::string&) {};
        Engine engine(config, options);
        const ClientId client = engine.connectClient("test");
        DatabaseHandle database = 0;
        const Status opened = engine.openDatabase(client, "Sales", database);
        EXPECT_EQ(opened.code(), c.code) << c.what << ": " << opened;
        EXPECT_EQ(opened.reason().rfind("alias Sales: ", 0), 0u) << c.what << ": " << opened;
        EXPECT_TRUE(has(opened.reason(), c.reasonHas)) << c.what << ": " << opened;
        EXPECT_FALSE(has(opened.reason(), "S3cret")) << c.what << ": " << opened;
    }
}

TEST_F(PostgresReasons, ATaskOnAnotherRolesTableFailsAtOnceNamingTableAndOwner) {
    startAsMaintainer();
    const std::string expected =
        "alias Sales, table Theirs: owned by role \"postgres\"; role \"" + role_ +
        "\" is neither that role, a member of it, nor a superuser, so it may not maintain the "
        "table";
    for (const bool pack : {true, false}) {
        TaskId task = 42;
        const Status started =
            pack ? engine_->startPack(client_, database_, "Theirs", task)
                 : engine_->startRebuildIndex(client_, database_, "Theirs", 1, task);
        EXPECT_EQ(started.code(), kTableReadOnly);
        EXPECT_EQ(started.reason(), expected);
        EXPECT_EQ(task, -1) << "no task was started";
    }
    // The role's own tables are not held up by it.
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Orders", task), kOk);
    EXPECT_EQ(runToEnd(task), kOk);
}

TEST_F(PostgresReasons, AFailedTaskAnswersPostgresReasonWithItsStatusAndInTheTaskList) {
    writeDemo(200, 1);
    startEngine(200);
    PostgresConnection holder(db_->address());
    ASSERT_TRUE(holder.query("BEGIN"));
    ASSERT_TRUE(holder.query("LOCK TABLE \"Orders\" IN ACCESS EXCLUSIVE MODE"));
    TaskId task = -1;
    ASSERT_EQ(engine_->startPack(client_, database_, "Orders", task), kOk);
    EXPECT_EQ(runToEnd(task), kTableLocked);
    RebuildStatus status;
    const Status ended = engine_->taskStatus(task, 0, status);
    EXPECT_EQ(ended.code(), kTableLocked);
    EXPECT_EQ(ended.reason().rfind("alias Sales, table Orders: PostgreSQL: ", 0), 0u) << ended;
    EXPECT_TRUE(has(ended.reason(), "lock timeout")) << ended;

    std::vector<TaskInfo> tasks;
    ASSERT_EQ(engine_->listTasks(tasks), kOk);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].reason, ended.reason());
}

TEST(PostgresReasonText, PasswordsAreMasked) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"invalid connection option password=S3cret x", "invalid connection option password=*** x"},
        {"PASSWORD = 'S3 cret' host=h", "password=*** host=h"},
        {"dbname=postgresql://dba:S3cret@localhost/sales failed",
         "dbname=postgresql://dba:***@localhost/sales failed"},
        {"POSTGRESQL://dba:S3cret@h/db", "POSTGRESQL://dba:***@h/db"},
        {"postgresql://dba@h/db: no password given", "postgresql://dba@h/db: no password given"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withoutPasswords(c.text), c.shown) << c.text;

    PostgresError error;
    error.primary = "must be owner of table t";
    error.detail = "see\tthe owner";
    EXPECT_EQ(postgresReason(error), "PostgreSQL: must be owner of table t (see the owner)");
    error = PostgresError{};
    error.message = "connection to server failed: FATAL:  no such \tfile";
    EXPECT_EQ(postgresReason(error),
              "PostgreSQL: connection to server failed: FATAL: no such file");
}

} // namespace
} // namespace pg_test
