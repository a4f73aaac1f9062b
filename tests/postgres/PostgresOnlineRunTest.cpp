// `ffserver rebuild ALIAS --pack` on an alias that packs online, run as the real program: a
// table that pg_repack cannot pack (no key, a materialized view, an UNLOGGED table) is
// skipped saying why and what to run instead, and the run goes on; a table run on one is
// refused with the same reason before anything is written.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/TaskJson.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/wait.h>

namespace pg_test {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
    // Stays -1 when the program could not be started or did not exit by itself, for instance when
    // a signal ended it.
    int exitCode = -1;
    std::vector<std::string> lines; // standard output
    std::string err;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// pgbench's four tables (pgbench_history has no key, as pgbench makes it), a materialized
// view and an UNLOGGED table with keys, all with dead rows; alias "Sales" packs online.
class PostgresOnlineRun : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        // The extension is installed per database, and each test gets a new one, so it has to be
        // created every time.
        db_->exec("CREATE EXTENSION pg_repack");
        db_->exec("CREATE TABLE pgbench_branches (bid int PRIMARY KEY, bbalance int, "
                  "filler char(88))");
        db_->exec("CREATE TABLE pgbench_tellers (tid int PRIMARY KEY, bid int, tbalance int, "
                  "filler char(84))");
        db_->exec("CREATE TABLE pgbench_accounts (aid int PRIMARY KEY, bid int, abalance int, "
                  "filler char(84))");
        db_->exec("CREATE TABLE pgbench_history (tid int, bid int, aid int, delta int, "
                  "mtime timestamp, filler char(22))");
        db_->exec("INSERT INTO pgbench_branches SELECT g, 0 FROM generate_series(1, 5) g");
        db_->exec("INSERT INTO pgbench_tellers SELECT g, g % 5 + 1, 0 "
                  "FROM generate_series(1, 50) g");
        db_->exec("INSERT INTO pgbench_accounts SELECT g, g % 5 + 1, 0, '' "
                  "FROM generate_series(1, 20000) g");
        db_->exec("INSERT INTO pgbench_history SELECT g % 50 + 1, g % 5 + 1, g, 1, now() "
                  "FROM generate_series(1, 2000) g");
        // Rewrites the 10000 even-numbered of the 20000 accounts, which leaves as many dead row
        // versions for the pack to remove.
        db_->exec("UPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid % 2 = 0");
        // Made after the accounts are filled, because the view stores its rows at creation: one
        // for each of the five bid values.
        db_->exec("CREATE MATERIALIZED VIEW balances AS SELECT bid, sum(abalance) AS total "
                  "FROM pgbench_accounts GROUP BY bid");
        // It has a primary key on purpose, so that being UNLOGGED is the only thing that keeps it
        // from being packed online.
        db_->exec("CREATE UNLOGGED TABLE scratch (id int PRIMARY KEY, v text)");
        db_->exec("INSERT INTO scratch SELECT g, 'v' FROM generate_series(1, 100) g");

        ffserver::ServerConfig config;
        ffserver::AliasEntry sales{"Sales", db_->address()};
        // Makes online the alias's own choice, so the commands below that give --pack or pack
        // without --online still pack online.
        sales.settings["pack"] = "online";
        config.aliases = {sales};
        config.taskWaitMs = 2000;
        config_ = dir_.path() / "ffserver.conf";
        // The program runs as a separate process and can see this configuration only through the
        // file named by --config.
        ffserver::saveServerConfig(config, config_, ffserver::builtInStorageProviders());
    }

    // Runs `ffserver ARGUMENTS --config <the alias file>`; blocks until it exits.
    CommandRun ffserver(const std::string& arguments) {
        // popen with "r" hands over standard output only, so standard error goes to a file and the
        // two stay apart.
        const fs::path err = dir_.path() / "err";
        // The shell splits the arguments into words, as they are not quoted; the two paths are, so
        // they may hold spaces.
        const std::string command = std::string(FFSERVER_PROGRAM) + " " + arguments +
                                    " --config '" + config_.string() + "' 2>'" + err.string() + "'";
        CommandRun run;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return run;
        char buffer[8192];
        // fgets keeps the newline, which is cut off below, and returns at most 8191 characters at
        // a time.
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            run.lines.push_back(line);
        }
        // pclose waits for the program to exit, so the file with its standard error is read only
        // after this, when it is complete.
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        std::ostringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    // Rewriting a table gives it a new file node, so an equal value before and after means that it
    // was not rewritten. The name is parsed as an SQL identifier, so one with capitals would need
    // double quotes inside it.
    std::string fileNode(const std::string& relation) const {
        return db_->scalar("SELECT pg_relation_filenode('" + relation + "')");
    }

    testing_support::TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    fs::path config_;
};

// Why each table that cannot be packed online is skipped: the words the reason must hold.
const std::map<std::string, std::vector<std::string>> kWhy = {
    {"pgbench_history",
     {"has no primary key", "pack it offline instead", "without --online", "ADD PRIMARY KEY"}},
    {"balances", {"is a materialized view", "pack it offline instead", "REFRESH MATERIALIZED"}},
    {"scratch", {"is UNLOGGED", "pack it offline instead"}},
};

TEST_F(PostgresOnlineRun, AliasRunSkipsWhatCannotBePackedOnlineAndPacksTheRest) {
    // Taken before the run, since the file nodes are the evidence from the database itself,
    // independent of what the program prints.
    std::map<std::string, std::string> before;
    for (const char* table : {"pgbench_accounts", "pgbench_tellers", "pgbench_branches",
                              "pgbench_history", "balances", "scratch"})
        before[table] = fileNode(table);
    const CommandRun json = ffserver("rebuild Sales --pack --json");
    EXPECT_EQ(json.exitCode, 0) << json.err;
    std::map<std::string, int> skipped;
    std::map<std::string, int> packed;
    for (const auto& line : json.lines) {
        // Matches the name with its closing quote, so a table whose name merely begins with
        // another's is not counted for it.
        const auto table = [&](const std::string& name) {
            return has(line, "\"table\":\"" + name + "\"");
        };
        // A skip carries a non-zero result although the run as a whole exits with 0, so these
        // lines are handled first and leave the loop before the check for result 0.
        if (has(line, "\"skipped\":true")) {
            EXPECT_TRUE(has(line, "\"result\":8737,\"resultText\":\"Table cannot be packed "
                                  "online.\""))
                << line;
            for (const auto& [name, says] : kWhy)
                if (table(name)) {
                    // Counted rather than just noted, so that a table reported twice fails the
                    // comparison with 1 below.
                    ++skipped[name];
                    for (const auto& part : says)
                        EXPECT_TRUE(has(line, part)) << part << " in " << line;
                }
            // PostgreSQL allows no primary key on a materialized view, so that advice, right for
            // pgbench_history, would be useless here.
            EXPECT_FALSE(table("balances") && has(line, "PRIMARY KEY"))
                << "a materialized view is never told to add a key: " << line;
            continue;
        }
        EXPECT_TRUE(has(line, "\"result\":0,")) << line;
        // Lines of other kinds must succeed too but are not counted. Adding the bool creates an
        // entry even when it is 0, so a table that was never packed shows up in the failure
        // message.
        if (has(line, "\"kind\":\"pack\""))
            for (const char* name : {"pgbench_accounts", "pgbench_tellers", "pgbench_branches"})
                packed[name] += table(name);
    }
    EXPECT_EQ(skipped, (std::map<std::string, int>{
                           {"balances", 1}, {"pgbench_history", 1}, {"scratch", 1}}));
    EXPECT_EQ(packed,
              (std::map<std::string, int>{
                  {"pgbench_accounts", 1}, {"pgbench_branches", 1}, {"pgbench_tellers", 1}}));
    // Rebuilding an index changes the index's file and not the table's, so a new node here comes
    // from the pack.
    for (const auto& [table, node] : before) {
        if (kWhy.count(table)) {
            EXPECT_EQ(fileNode(table), node) << table << " untouched";
        } else {
            EXPECT_NE(fileNode(table), node) << table << " packed";
        }
    }

    // The text run says the same on a `skipped` line of its own.
    const CommandRun text = ffserver("rebuild Sales --pack");
    EXPECT_EQ(text.exitCode, 0) << text.err;
    int lines = 0;
    // rfind with position 0 is a starts-with test; each match adds 1, and exactly one such line is
    // expected.
    for (const auto& line : text.lines)
        lines += line.rfind("Sales pgbench_history: skipped: Table cannot be packed online. "
                            "(8737): ",
                            0) == 0;
    EXPECT_EQ(lines, 1);
}

TEST_F(PostgresOnlineRun, TableRunOnOneIsRefusedWithTheSameReason) {
    for (const auto& [table, says] : kWhy) {
        // Three ways to the same refusal: by the alias's setting, by the explicit flag, and as the
        // pack step of a rebuild.
        for (const std::string& command :
             {"pack Sales " + table, "pack Sales " + table + " --online",
              "rebuild Sales " + table + " --pack"}) {
            SCOPED_TRACE(command);
            const std::string node = fileNode(table);
            const CommandRun run = ffserver(command);
            // Refusing the one table asked for is a failure, exit code 1, whereas the alias run
            // skips the same table and exits with 0.
            EXPECT_EQ(run.exitCode, 1) << run.err;
            // Both streams are joined because the test fixes the words of the reason, not where
            // they are printed.
            std::string all = run.err;
            for (const auto& line : run.lines)
                all += line + "\n";
            EXPECT_TRUE(has(all, "Table cannot be packed online")) << all;
            for (const auto& part : says)
                EXPECT_TRUE(has(all, part)) << part << " in " << all;
            // Compared after each command, so a rewrite is pinned on the command that did it.
            EXPECT_EQ(fileNode(table), node);
        }
    }
    // A partitioned table is not listed, its partitions are: asked for by name, the answer
    // says what it is and what to pack instead.
    db_->exec("CREATE TABLE parted (id int PRIMARY KEY) PARTITION BY RANGE (id)");
    // The message has to name what can be packed instead, so the table needs at least one
    // partition.
    db_->exec("CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (100)");
    const CommandRun run = ffserver("pack Sales parted --online");
    // A name that is not in the listing gives 2, unlike the 1 for a listed table that cannot be
    // packed online.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(has(run.err, "alias 'Sales' has no table 'parted' (")) << run.err;
    EXPECT_TRUE(has(run.err, "is a partitioned table, whose rows are in its partitions: rebuild "
                             "or pack each partition instead (parted_low)"))
        << run.err;
}

} // namespace
} // namespace pg_test
