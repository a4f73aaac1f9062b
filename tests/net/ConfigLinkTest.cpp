// The configuration as every command reads it: through a symbolic link from elsewhere, its
// relative users file is the one beside the real file; and a server whose users file is named
// but cannot be read does not start, rather than serve without logon.
#include "ffserver/net/UserStore.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "wire/Logon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::readTextFile;
using testing_support::ServerProcess;

// Runs `ffserver ARGS` with `input` on standard input and standard error in `err`; its exit
// status.
int ffserver(const std::string& args, const fs::path& err, const std::string& input = "") {
    FILE* p = ::popen((std::string(FFSERVER_PROGRAM) + " " + args + " >'" + err.string() +
                       ".out' 2>'" + err.string() + "'")
                          .c_str(),
                      "w");
    if (!p)
        return -1;
    std::fputs(input.c_str(), p);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigLink, LinkedConfigurationReadsTheUsersBesideTheRealFile) {
    testing_support::TempDir dir("ffnet-configlink");
    fs::create_directories(dir.path() / "etc");
    fs::create_directories(dir.path() / "elsewhere");
    const fs::path real = dir.path() / "etc" / "ffserver.conf";
    std::ofstream(real) << "# the real file\n";
    const fs::path link = dir.path() / "elsewhere" / "ffserver.conf";
    fs::create_symlink(real, link);
    const fs::path err = dir.path() / "err";

    // The first user through the real file, the second through the link: one users file,
    // beside the real file, that the link names as well.
    ASSERT_EQ(ffserver("user add alice --config '" + real.string() + "'", err, "tea for two\n"), 0)
        << readTextFile(err);
    ASSERT_EQ(ffserver("user add bob --config '" + link.string() + "'", err, "tea for three\n"), 0)
        << readTextFile(err);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "users"));
    EXPECT_EQ(UserStore::load(dir.path() / "etc" / "users").names(),
              (std::vector<std::string>{"alice", "bob"}));
    ASSERT_EQ(ffserver("user list --config '" + link.string() + "'", err), 0) << readTextFile(err);
    EXPECT_EQ(readTextFile(err.string() + ".out"), "alice\toperator\nbob\toperator\n");

    ServerProcess server(link, dir.path() / "server.log");
    EXPECT_NE(server.log().find("2 user(s)"), std::string::npos) << server.log();
    RawClient client(server.port());
    EXPECT_TRUE(client.call<HelloAnswer>(Hello{"config link test"}).logonRequired);
    ASSERT_TRUE(client.sendBytes(frameOf(ListTasks{})));
    EXPECT_TRUE(client.closedByServer()) << "no request before the logon";
}

// Logon without a users file happens only when none is named: a named one that is missing,
// is no regular file, is malformed or holds no users keeps the server from starting.
TEST(ConfigLink, NamedUsersFileThatCannotBeReadKeepsTheServerFromStarting) {
    testing_support::TempDir dir("ffnet-nousers");
    fs::create_directories(dir.path() / "a-directory");
    std::ofstream(dir.path() / "malformed") << "alice:not a record\n";
    std::ofstream(dir.path() / "empty") << "# Corvane ffserver users: none yet\n";
    static const struct {
        const char* usersFile;
        const char* why;
    } cases[] = {
        {"missing", "named by the configuration does not exist"},
        {"a-directory", "not a regular file"},
        {"malformed", "not started: "},
        {"empty", "holds no users"},
    };
    for (const auto& c : cases) {
        const fs::path config = dir.path() / (std::string(c.usersFile) + ".conf");
        std::ofstream(config) << "users-file = " << c.usersFile << "\n";
        const fs::path err = dir.path() / (std::string(c.usersFile) + ".err");
        EXPECT_EQ(ffserver("serve --port 0 --no-discovery --config '" + config.string() + "'", err),
                  1)
            << c.usersFile;
        const std::string said = readTextFile(err);
        EXPECT_NE(said.find(c.why), std::string::npos) << c.usersFile << ": " << said;
        EXPECT_NE(said.find((dir.path() / c.usersFile).string()), std::string::npos) << said;
        EXPECT_EQ(readTextFile(err.string() + ".out").find("listening"), std::string::npos);
    }
}

// A state directory that is a link the server may not follow is not used: the server says so
// once and serves, its notes in memory.
TEST(ConfigLink, StateDirectoryLinkThatIsRefusedIsSaidAndTheServerServes) {
    testing_support::TempDir dir("ffnet-statelink");
    fs::create_directories(dir.path() / "state");
    fs::create_symlink(dir.path() / "gone", dir.path() / "state" / "corvane");
    const fs::path config = dir.path() / "ffserver.conf";
    std::ofstream(config) << "server-name = StateLink\n";
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string before = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
    {
        ServerProcess server(config, dir.path() / "server.log");
        EXPECT_NE(server.log().find("warning: " + (dir.path() / "state" / "corvane").string() +
                                    " is a symbolic link that leads nowhere"),
                  std::string::npos)
            << server.log();
        RawClient client(server.port());
        EXPECT_EQ(client.call<HelloAnswer>(Hello{"state link test"}).result, kOk);
    }
    if (saved)
        ::setenv("XDG_STATE_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "nothing was made through the link";
}

} // namespace
} // namespace ffserver::net
