// `ffserver check`, `rebuild --if-wasted` and `pack --online` on a PostgreSQL alias, run as the
// real program with the engine inside it: what the figures say without and with pgstattuple,
// and what an online pack reports.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/postgres/PgCluster.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace pg_test {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
    int exitCode = -1;
    std::vector<std::string> lines; // standard output
    std::string err;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two demo tables with a quarter of their rows deleted and vacuumed (so that the catalogue
// has statistics to estimate from), behind the alias "Sales".
class PostgresCheckCommand : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        ffserver::DemoOptions demo;
        demo.tables = 2;
        demo.rows = 20000;
        ffserver::writeDemoDatabase(db_->address(), "public", demo);
        db_->exec("VACUUM ANALYZE");
        ffserver::ServerConfig config;
        config.aliases = {{"Sales", db_->address()}};
        config.taskWaitMs = 2000;
        config_ = dir_.path() / "ffserver.conf";
        ffserver::saveServerConfig(config, config_, ffserver::builtInStorageProviders());
    }

    // Runs `ffserver ARGUMENTS --config <the alias file>`; blocks until it exits.
    CommandRun ffserver(const std::string& arguments) {
        const fs::path err = dir_.path() / "err";
        // The run history of this test's alias alone, not the account's.
        const std::string command = "env XDG_STATE_HOME='" + (dir_.path() / "state").string() +
                                    "' " + FFSERVER_PROGRAM + " " + arguments + " --config '" +
                                    config_.string() + "' 2>'" + err.string() + "'";
        CommandRun run;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return run;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            run.lines.push_back(line);
        }
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        std::ostringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    testing_support::TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    fs::path config_;
};

// Without pgstattuple every figure is an estimate and the note says what to run, once for the
// whole alias; with it the figures are read from the pages and there is nothing to note.
TEST_F(PostgresCheckCommand, WithoutPgstattupleFiguresAreEstimatesAndTheNoteComesOnce) {
    const CommandRun estimated = ffserver("check Sales");
    ASSERT_EQ(estimated.exitCode, 0) << estimated.err;
    ASSERT_GE(estimated.lines.size(), 3u) << estimated.err;
    EXPECT_TRUE(has(estimated.lines[0], "METHOD")) << estimated.lines[0];
    int notes = 0;
    for (std::size_t i = 1; i < estimated.lines.size(); ++i) {
        const std::string& line = estimated.lines[i];
        if (line.rfind("note: ", 0) == 0) {
            ++notes;
            EXPECT_TRUE(has(line, "pgstattuple")) << line;
            EXPECT_TRUE(has(line, "CREATE EXTENSION")) << line;
            continue;
        }
        EXPECT_EQ(notes, 0) << "the note comes after the table: " << line;
        EXPECT_TRUE(has(line, " estimated")) << line;
    }
    EXPECT_EQ(notes, 1);

    db_->exec("CREATE EXTENSION pgstattuple");
    const CommandRun measured = ffserver("check Sales");
    ASSERT_EQ(measured.exitCode, 0) << measured.err;
    for (const auto& line : measured.lines) {
        EXPECT_EQ(line.rfind("note: ", 0), std::string::npos) << line;
        EXPECT_FALSE(has(line, " estimated")) << line;
    }
    const CommandRun json = ffserver("check Sales --json");
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(json.lines.size(), 2u);
    for (const auto& line : json.lines) {
        EXPECT_TRUE(has(line, "\"note\":\"\"")) << line;
        EXPECT_FALSE(has(line, "\"method\":\"estimated\"")) << line;
    }
}

// A threshold over PostgreSQL's figures packs the tables with deleted rows and leaves alone
// what a pack gave back, when measured again.
TEST_F(PostgresCheckCommand, IfWastedPacksWhatWastesAndThenLeavesItAlone) {
    db_->exec("CREATE EXTENSION pgstattuple");
    const CommandRun first = ffserver("rebuild Sales --pack --if-wasted 10,0 --json");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    int packs = 0;
    for (const auto& line : first.lines)
        packs += has(line, "\"kind\":\"pack\"") && has(line, "\"result\":0");
    EXPECT_EQ(packs, 2) << "a quarter deleted is over 10 %";

    const CommandRun second = ffserver("rebuild Sales --pack --if-wasted 10,0");
    ASSERT_EQ(second.exitCode, 0) << second.err;
    int skippedPacks = 0;
    for (const auto& line : second.lines)
        skippedPacks += has(line, " pack: skipped: ") && has(line, "% wasted, below 10 %");
    EXPECT_EQ(skippedPacks, 2);
}

// An online pack through the command line: the record and the line say so and how long the
// table was held exclusively, and every row is still there.
TEST_F(PostgresCheckCommand, OnlinePackSaysOnlineAndItsLockTime) {
    // pg_repack needs a primary key (or a not-null unique index), which the demo leaves out.
    db_->exec("CREATE EXTENSION pg_repack");
    db_->exec("ALTER TABLE \"Orders\" ADD PRIMARY KEY (\"OrderNo\")");
    const std::string rows = db_->scalar("SELECT count(*) FROM \"Orders\"");
    const CommandRun json = ffserver("pack Sales Orders --online --json");
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(json.lines.size(), 1u);
    EXPECT_TRUE(has(json.lines[0], "\"online\":true")) << json.lines[0];
    EXPECT_FALSE(has(json.lines[0], "\"lockHeldMs\":null")) << json.lines[0];

    const CommandRun text = ffserver("rebuild Sales Orders --pack --online");
    ASSERT_EQ(text.exitCode, 0) << text.err;
    ASSERT_FALSE(text.lines.empty());
    EXPECT_TRUE(has(text.lines[0], "Sales Orders pack: ")) << text.lines[0];
    EXPECT_TRUE(has(text.lines[0], ", online (table locked ")) << text.lines[0];
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"Orders\""), rows);
}

} // namespace
} // namespace pg_test
