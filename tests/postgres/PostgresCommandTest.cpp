// `ffserver rebuild` and `ffserver pack` on PostgreSQL aliases, run as the real program with
// the engine inside it: tables of another role, names that differ only in case, and why a
// database could not be reached.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/TaskJson.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace pg_test {
namespace {

namespace fs = std::filesystem;

// An exitCode of -1 means that the shell could not be started or did not exit normally, so it
// never equals a code the tests expect.
struct CommandRun {
    int exitCode = -1;
    std::vector<std::string> lines; // standard output
    std::string err;
};

// An empty `part` is found in every text, which lets a table of cases use "" for "nothing to
// check".
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// `text` as it reads inside a JSON string.
std::string inJson(const std::string& text) {
    // jsonQuoted puts the text between double quotes, and cutting the first and last character
    // leaves only the escaped inside. The owner's reason needs this: its "postgres" stands in a
    // JSON record as \"postgres\", which a search for the raw text would miss.
    const std::string quoted = ffserver::jsonQuoted(text);
    return quoted.substr(1, quoted.size() - 2);
}

// Demo tables and the case twins "CaseT" and caset, owned by a login role of the test, and
// "Theirs", the superuser's; alias "Sales" connects as that role, "Lost" names a database
// that does not exist.
class PostgresCommands : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        ffserver::DemoOptions demo;
        demo.tables = 2;
        demo.rows = 500;
        ffserver::writeDemoDatabase(db_->address(), "public", demo);
        // Roles belong to the whole cluster and not to one database, so the role takes the test
        // database's own name to keep clear of other tests.
        role_ = "maint_" + db_->name();
        execAdmin("CREATE ROLE " + role_ + " LOGIN");
        // Where the data directory is, for the free disk space check before a pack.
        execAdmin("GRANT pg_read_all_settings TO " + role_);
        // Quotes keep the capitals, while PostgreSQL folds an unquoted name to lower case, so
        // these are two separate tables.
        db_->exec("CREATE TABLE \"CaseT\" (id integer PRIMARY KEY)");
        db_->exec("CREATE TABLE caset (id integer PRIMARY KEY)");
        for (const char* table : {"\"Orders\"", "\"Invoices\"", "\"CaseT\"", "caset"})
            db_->exec("ALTER TABLE " + std::string(table) + " OWNER TO " + role_);
        // Created by the superuser and absent from the loop above, so the role has no ownership of
        // it.
        db_->exec("CREATE TABLE \"Theirs\" (id integer PRIMARY KEY)");

        ffserver::ServerConfig config;
        config.aliases = {{"Sales", db_->address(role_)},
                          {"Lost", address("nosuch_" + db_->name())}};
        config.taskWaitMs = 500;
        config_ = dir_.path() / "ffserver.conf";
        ffserver::saveServerConfig(config, config_, ffserver::builtInStorageProviders());
    }
    void TearDown() override {
        // The database must go first: PostgreSQL refuses to drop a role that still owns tables.
        db_.reset();
        // IF EXISTS covers a SetUp that had named the role but failed to create it.
        execAdmin("DROP ROLE IF EXISTS " + role_);
    }

    // Runs `ffserver ARGUMENTS --config <the alias file>`; blocks until it exits.
    CommandRun ffserver(const std::string& arguments) {
        // popen hands over standard output only, so standard error goes to a file, which each run
        // overwrites.
        const fs::path err = dir_.path() / "err";
        // The shell splits `arguments` at spaces, so one string can carry several words; the paths
        // are quoted to stay whole.
        const std::string command = std::string(FFSERVER_PROGRAM) + " " + arguments +
                                    " --config '" + config_.string() + "' 2>'" + err.string() + "'";
        CommandRun run;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return run;
        char buffer[4096];
        // fgets stops at a newline or after 4095 characters, so a line is one entry as long as it
        // fits the buffer.
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            run.lines.push_back(line);
        }
        // Reading to the end comes first, so the program is not held up by a full pipe; pclose
        // then waits for it, after which the error file is complete. It returns a wait status,
        // from which the exit code must be extracted.
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        std::ostringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    // Uses role_, so it is valid only after SetUp. Plain output is compared with it directly, JSON
    // output through inJson.
    std::string ownerReason() const {
        return "alias Sales, table Theirs: owned by role \"postgres\"; role \"" + role_ +
               "\" is neither that role, a member of it, nor a superuser";
    }

    testing_support::TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    std::string role_;
    fs::path config_;
};

// In a run over a whole alias a table of another owner is skipped, not failed: its record carries
// 8715, yet the program exits with 0.
TEST_F(PostgresCommands, AliasRunSkipsAnotherRolesTableAndDoesEveryOther) {
    const CommandRun json = ffserver("rebuild Sales --pack --jobs 2 --json");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    int skipped = 0;
    int packs = 0;
    for (const auto& line : json.lines) {
        if (has(line, "\"skipped\":true")) {
            ++skipped;
            EXPECT_TRUE(has(line, "\"table\":\"Theirs\"")) << line;
            EXPECT_TRUE(has(line, "\"result\":8715,\"resultText\":\"Table is read only.\""))
                << line;
            EXPECT_TRUE(has(line, inJson(ownerReason()))) << line;
            continue;
        }
        // Not every record has to be a pack, so packs are counted apart from the check that the
        // result is 0.
        EXPECT_TRUE(has(line, "\"result\":0,")) << line;
        packs += has(line, "\"kind\":\"pack\"");
    }
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(packs, 4) << "every table of the role is packed: Orders, Invoices, CaseT, caset";

    const CommandRun text = ffserver("rebuild Sales");
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // rfind from position 0 can match only at the start, so this counts lines that begin with the
    // text, whatever follows it.
    int skipLines = 0;
    for (const auto& line : text.lines)
        if (line.rfind("Sales Theirs: skipped: Table is read only. (8715): " + ownerReason(), 0) ==
            0)
            ++skipLines;
    EXPECT_EQ(skipLines, 1);
}

// A table named outright is not skipped: the same reason now gives exit code 1 and a single line,
// for a pack, a rebuild of the table and a rebuild of one index.
TEST_F(PostgresCommands, TableAndIndexRunsOnAnotherRolesTableFailAtOnceNamingTheOwner) {
    for (const char* arguments :
         {"pack Sales Theirs", "rebuild Sales Theirs", "rebuild Sales Theirs 1"}) {
        const CommandRun run = ffserver(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments;
        ASSERT_EQ(run.lines.size(), 1u) << arguments << ": " << run.err;
        EXPECT_TRUE(has(run.lines[0], "Table is read only. (8715): " + ownerReason()))
            << run.lines[0];
    }
    const CommandRun json = ffserver("pack Sales Theirs --json");
    ASSERT_EQ(json.lines.size(), 1u) << json.err;
    EXPECT_TRUE(has(json.lines[0], "\"result\":8715")) << json.lines[0];
    // The closing quote is left out of the pattern, so the reason may go on after this text.
    EXPECT_TRUE(has(json.lines[0], "\"reason\":\"" + inJson(ownerReason()))) << json.lines[0];
}

// An exact match wins, so caset is found although CaseT equals it ignoring case. CASET matches
// neither exactly and both ignoring case, so it is refused with exit code 2; orders has one
// candidate and is accepted. Indexes follow the same rule.
TEST_F(PostgresCommands, NamesMatchExactlyAndIgnoreCaseOnlyWhenUnique) {
    db_->exec("CREATE INDEX \"ByK\" ON caset (id)");
    db_->exec("CREATE INDEX byk ON caset (id)");
    const struct {
        const char* arguments;
        int exitCode;
        const char* lineHas; // in the one JSON line; nullptr: no line
        const char* errHas;
    } cases[] = {
        {"pack Sales caset --json", 0, "\"table\":\"caset\"", ""},
        {"pack Sales CaseT --json", 0, "\"table\":\"CaseT\"", ""},
        {"pack Sales CASET --json", 2, nullptr,
         "alias 'Sales' has no table 'CASET'; it has 'CaseT' and 'caset', which differ only in "
         "case"},
        {"pack Sales orders --json", 0, "\"table\":\"Orders\"", ""}, // unique ignoring case
        {"pack sales Invoices --json", 0, "\"alias\":\"Sales\",\"table\":\"Invoices\"", ""},
        {"rebuild Sales caset byk --json", 0, "\"indexName\":\"byk\"", ""},
        {"rebuild Sales caset ByK --json", 0, "\"indexName\":\"ByK\"", ""},
        {"rebuild Sales caset BYK --json", 2, nullptr, "it has 'ByK' and 'byk'"},
        {"rebuild Sales Orders orders_customerno --json", 0, "\"indexName\":\"Orders_CustomerNo\"",
         ""},
    };
    for (const auto& c : cases) {
        const CommandRun run = ffserver(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << ": " << run.err;
        EXPECT_TRUE(has(run.err, c.errHas)) << c.arguments << ": " << run.err;
        if (c.lineHas) {
            // Stops the test before lines[0] is read from an empty list.
            ASSERT_EQ(run.lines.size(), 1u) << c.arguments;
            EXPECT_TRUE(has(run.lines[0], c.lineHas)) << c.arguments << ": " << run.lines[0];
            EXPECT_TRUE(has(run.lines[0], "\"result\":0,")) << run.lines[0];
        } else {
            EXPECT_TRUE(run.lines.empty()) << c.arguments;
        }
    }
}

// The two numbers in the code line are one value: hexadecimal 2217 is 8727.
TEST_F(PostgresCommands, ADatabaseThatCannotBeReachedSaysWhyAfterTheCodeLine) {
    const CommandRun run = ffserver("rebuild Lost");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(has(run.err, "Cannot locate or connect to network server. [$2217/8727]\n"
                             "alias Lost: PostgreSQL: "))
        << run.err;
    // Checked apart from the prefix, since libpq may put connection details before the server's
    // message.
    EXPECT_TRUE(has(run.err, "database \"nosuch_" + db_->name() + "\" does not exist")) << run.err;
}

} // namespace
} // namespace pg_test
