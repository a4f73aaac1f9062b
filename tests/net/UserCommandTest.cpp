// ffserver user add|remove|list as a real process: the password comes from standard input,
// never from the command line, and only derived keys reach the users file.
#include "ffserver/net/Logon.h"
#include "ffserver/net/UserStore.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace ffserver::net {
namespace {

namespace fs = std::filesystem;

int run(const std::string& command, const std::string& input = "") {
    FILE* p = ::popen(command.c_str(), "w");
    if (!p)
        return -1;
    std::fputs(input.c_str(), p);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserCommand, AddsFromStdinRefusesPasswordArgumentsAndRemoves) {
    char pattern[] = "/tmp/ffnet-usercmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "s.conf") << "users-file = users\n";
    const std::string ffserver = std::string(FFSERVER_PROGRAM) + " user ";
    const std::string config = " --config " + (dir / "s.conf").string() + " 2>/dev/null";

    EXPECT_EQ(run(ffserver + "add bob" + config, "tea for two\n"), 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "users").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(dir / "users").rdbuf();
    EXPECT_EQ(text.str().find("tea for two"), std::string::npos);

    const UserStore users = UserStore::load(dir / "users");
    const UserRecord* bob = users.find("bob");
    ASSERT_NE(bob, nullptr);
    const DerivedKeys keys = deriveKeys("tea for two", bob->salt, bob->opsLimit, bob->memLimit);
    EXPECT_TRUE(keysEqual(keys.storedKey, bob->storedKey));

    // A password typed on the command line is refused, and not repeated where logs may keep it.
    const std::string withoutRedirect = " --config " + (dir / "s.conf").string();
    EXPECT_EQ(
        run(ffserver + "add carol Zq7secret" + withoutRedirect + " 2>" + (dir / "err").string()), 2)
        << "no password on the command line";
    std::stringstream err;
    err << std::ifstream(dir / "err").rdbuf();
    EXPECT_NE(err.str().find("never from the command line"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("Zq7secret"), std::string::npos) << err.str();
    EXPECT_EQ(run(ffserver + "add carol" + config, "\n"), 1) << "empty password";
    EXPECT_EQ(run(ffserver + "remove bob" + config), 0);
    EXPECT_EQ(run(ffserver + "remove bob" + config), 1);
    EXPECT_TRUE(UserStore::load(dir / "users").empty());
    fs::remove_all(dir);
}

} // namespace
} // namespace ffserver::net
