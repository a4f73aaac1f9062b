// ffserver user add|remove|list as a real process: the password comes from standard input,
// never from the command line, and only derived keys reach the users file.
#include "ffserver/net/UserStore.h"
#include "tests/support/TempDir.h"
#include "wire/Logon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell, so redirections inside the string work, and feeds input to
// the child's standard input. Returns the child's exit code, or -1 if it could not be started or
// did not exit normally, for example when a signal killed it.
int run(const std::string& command, const std::string& input = "") {
    FILE* p = ::popen(command.c_str(), "w");
    if (!p)
        return -1;
    std::fputs(input.c_str(), p);
    // Closing the pipe gives the child its end of input before the wait, so with the default empty
    // input it reads end of file at once. Files the command wrote can be inspected as soon as this
    // returns.
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserCommand, AddsFromStdinRefusesPasswordArgumentsAndRemoves) {
    testing_support::TempDir temp("ffnet-usercmd");
    const fs::path dir = temp.path();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command reads it. The relative path "users" is expected to land beside the
    // configuration, in dir.
    std::ofstream(dir / "s.conf") << "users-file = users\n";
    const std::string ffserver = std::string(FFSERVER_PROGRAM) + " user ";
    const std::string config = " --config " + (dir / "s.conf").string() + " 2>/dev/null";

    EXPECT_EQ(run(ffserver + "add bob" + config, "tea for two\n"), 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "users").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(dir / "users").rdbuf();
    EXPECT_EQ(text.str().find("tea for two"), std::string::npos);

    const UserStore users = UserStore::load(dir / "users");
    const UserRecord* bob = users.find("bob");
    ASSERT_NE(bob, nullptr);
    // Derives again with the salt and limits stored in bob's own record, since other values would
    // give other keys. A match also shows that the line break sent after the password did not
    // become part of it.
    const DerivedKeys keys = deriveKeys("tea for two", bob->salt, bob->opsLimit, bob->memLimit);
    EXPECT_TRUE(keysEqual(keys.storedKey, bob->storedKey));

    // A password typed on the command line is refused, and not repeated where logs may keep it.
    const std::string withoutRedirect = " --config " + (dir / "s.conf").string();
    // Exit code 2 stands for wrong arguments, while 1 below stands for a well-formed request that
    // could not be carried out. Standard error goes to a file here because its text is checked.
    EXPECT_EQ(
        run(ffserver + "add carol Zq7secret" + withoutRedirect + " 2>" + (dir / "err").string()), 2)
        << "no password on the command line";
    std::stringstream err;
    err << std::ifstream(dir / "err").rdbuf();
    EXPECT_NE(err.str().find("never from the command line"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("Zq7secret"), std::string::npos) << err.str();
    // A lone line break is an empty password. The arguments are in order, so the code is 1 and not
    // 2.
    EXPECT_EQ(run(ffserver + "add carol" + config, "\n"), 1) << "empty password";
    EXPECT_EQ(run(ffserver + "remove bob" + config), 0);
    EXPECT_EQ(run(ffserver + "remove bob" + config), 1);
    // Empty means more than bob's removal: neither refused attempt to add carol left a record
    // behind.
    EXPECT_TRUE(UserStore::load(dir / "users").empty());
}

// Reads a whole file into a string. A file that cannot be opened gives an empty string, so a
// search in it simply finds nothing.
std::string slurp(const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// Checks a password against the users file as it is on disk now. False means either an unknown
// user or a wrong password. The salt and limits are taken from the record, so this still works
// after a password was replaced.
bool hasPassword(const fs::path& usersFile, const std::string& name, const std::string& password) {
    const UserStore users = UserStore::load(usersFile);
    const UserRecord* user = users.find(name);
    if (!user)
        return false;
    const DerivedKeys keys = deriveKeys(password, user->salt, user->opsLimit, user->memLimit);
    return keysEqual(keys.storedKey, user->storedKey);
}

TEST(UserCommand, AddsTheUsersFileSettingWhenTheConfigurationHasNone) {
    testing_support::TempDir temp("ffnet-usercmd");
    const fs::path dir = temp.path();
    // With no line break after the last line, a setting appended carelessly would run into the
    // alias value. The expected result below therefore has a "\n" before users-file.
    const std::string original = "# my server\nserver-name = Mine\nalias A = /srv/a";
    std::ofstream(dir / "s.conf") << original; // no line break at the end
    const std::string ffserver = std::string(FFSERVER_PROGRAM) + " user ";
    const std::string err = " 2>" + (dir / "err").string();

    EXPECT_EQ(run(ffserver + "add bob --config " + (dir / "s.conf").string() + err, "pw1\n"), 0)
        << slurp(dir / "err");
    EXPECT_EQ(slurp(dir / "s.conf"), original + "\nusers-file = users\n") << "every line kept";
    EXPECT_TRUE(hasPassword(dir / "users", "bob", "pw1"));
    EXPECT_NE(slurp(dir / "err").find("added 'users-file = users' to " + (dir / "s.conf").string()),
              std::string::npos)
        << slurp(dir / "err");

    // A configuration that does not exist yet is made with the setting.
    const fs::path fresh = dir / "new" / "fresh.conf";
    // Nothing here creates the directory "new", so success requires the command to make both it
    // and the file. The users file is then expected next to the new configuration, not next to
    // s.conf.
    EXPECT_EQ(run(ffserver + "add carol --config " + fresh.string() + err, "pw2\n"), 0)
        << slurp(dir / "err");
    EXPECT_TRUE(hasPassword(dir / "new" / "users", "carol", "pw2"));
}

TEST(UserCommand, ReplacingAPasswordNeedsConsent) {
    testing_support::TempDir temp("ffnet-usercmd");
    const fs::path dir = temp.path();
    std::ofstream(dir / "s.conf") << "users-file = users\n";
    // The string ends in a redirection, yet " --replace" can still be appended later: the shell
    // accepts arguments after a redirection and passes them on.
    const std::string add = std::string(FFSERVER_PROGRAM) + " user add bob --config " +
                            (dir / "s.conf").string() + " 2>" + (dir / "err").string();
    ASSERT_EQ(run(add, "first\n"), 0);
    // Standard input is not a terminal, so nobody can be asked: refused without --replace.
    EXPECT_EQ(run(add, "second\n"), 1);
    // Each run truncates the err file through "2>", so this text comes from the refused second run
    // alone.
    EXPECT_NE(slurp(dir / "err").find("'bob' exists already"), std::string::npos)
        << slurp(dir / "err");
    EXPECT_NE(slurp(dir / "err").find("--replace"), std::string::npos);
    EXPECT_TRUE(hasPassword(dir / "users", "bob", "first")) << "unchanged";
    EXPECT_EQ(run(add + " --replace", "second\n"), 0) << slurp(dir / "err");
    EXPECT_TRUE(hasPassword(dir / "users", "bob", "second"));
}

} // namespace
} // namespace ffserver::net

namespace ffserver::net {
namespace {

// Roles: a new user is an operator unless told otherwise, a new password keeps the role, a
// role may be changed alone, and the list shows them.
TEST(UserCommand, RolesAreGivenKeptChangedAndListed) {
    testing_support::TempDir temp("ffnet-usercmd");
    const fs::path dir = temp.path();
    std::ofstream(dir / "s.conf") << "users-file = users\n";
    const std::string user = std::string(FFSERVER_PROGRAM) + " user ";
    // Both streams go to files that each run overwrites, so out and err describe only the latest
    // command. That is what allows the list output to be compared as a whole.
    const std::string config = " --config " + (dir / "s.conf").string() + " >" +
                               (dir / "out").string() + " 2>" + (dir / "err").string();

    ASSERT_EQ(run(user + "add bob" + config, "pw\n"), 0) << slurp(dir / "err");
    EXPECT_NE(slurp(dir / "err").find("saved 'bob' (operator)"), std::string::npos)
        << slurp(dir / "err");
    // The role is given in capitals but listed as "admin" below, so its case does not matter on
    // input.
    ASSERT_EQ(run(user + "add carol --role ADMIN" + config, "pw\n"), 0) << slurp(dir / "err");
    ASSERT_EQ(run(user + "list" + config), 0);
    EXPECT_EQ(slurp(dir / "out"), "bob\toperator\ncarol\tadmin\n");

    ASSERT_EQ(run(user + "role bob admin" + config), 0) << slurp(dir / "err");
    // No --role here: bob was made admin one step earlier and must still be admin in the next
    // list, not fall back to operator.
    ASSERT_EQ(run(user + "add bob --replace" + config, "new\n"), 0) << slurp(dir / "err");
    EXPECT_TRUE(hasPassword(dir / "users", "bob", "new"));
    ASSERT_EQ(run(user + "add carol --replace --role operator" + config, "new\n"), 0);
    ASSERT_EQ(run(user + "list" + config), 0);
    EXPECT_EQ(slurp(dir / "out"), "bob\tadmin\ncarol\toperator\n");

    // Wrong words are refused and change nothing.
    const struct {
        // Arguments placed after "user", the expected exit code, and a part of the expected error
        // text. The code is 2 when the words themselves are wrong, and 1 for "role nobody admin",
        // where the words are valid but the user is missing.
        const char* args;
        int exit;
        const char* said;
    } refusals[] = {
        {"add dave --role root", 2, "--role needs operator or admin"},
        {"role bob superuser", 2, "unknown role 'superuser'"},
        {"role nobody admin", 1, "no user 'nobody'"},
        {"remove bob --role admin", 2, "--role goes with add"},
    };
    for (const auto& r : refusals) {
        // Every row gets a password on standard input, so "add dave" cannot fail merely for lack
        // of one.
        EXPECT_EQ(run(user + r.args + config, "pw\n"), r.exit) << r.args;
        EXPECT_NE(slurp(dir / "err").find(r.said), std::string::npos) << slurp(dir / "err");
    }
    ASSERT_EQ(run(user + "list" + config), 0);
    // The same list as before the loop: dave was not added, bob was neither removed nor changed.
    EXPECT_EQ(slurp(dir / "out"), "bob\tadmin\ncarol\toperator\n");
}

} // namespace
} // namespace ffserver::net
