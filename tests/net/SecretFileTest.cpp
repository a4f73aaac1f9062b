// Files that hold secrets (a logon key, the users file) are their owner's alone from the first
// byte on, whatever was there before; a logon key is read within a bound, and a refused one
// is said to be refused.
#include "ffserver/net/UserStore.h"
#include "tests/support/ModeWatcher.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "wire/Logon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ffserver::net {

namespace {

namespace fs = std::filesystem;
using testing_support::ModeWatcher;
using testing_support::readTextFile;
using testing_support::ServerProcess;

// The exit status of `command` run by the shell in a new session (no terminal to ask on).
int runAlone(const std::string& command) {
    const int status = std::system(("setsid -w " + command + " </dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `ffserver user key NAME` to `output`, the password on standard input.
int writeKey(const std::string& name, const fs::path& output, const fs::path& config,
             const std::string& password) {
    FILE* p = ::popen((std::string(FFSERVER_PROGRAM) + " user key " + name + " --output '" +
                       output.string() + "' --config '" + config.string() + "' 2>/dev/null")
                          .c_str(),
                      "w");
    if (!p)
        return -1;
    std::fputs((password + "\n").c_str(), p);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeUsers(const fs::path& file,
                const std::vector<std::pair<std::string, std::string>>& namesAndPasswords) {
    UserStore users;
    for (const auto& [name, password] : namesAndPasswords)
        users.add(name, password, wire::minimumOpsLimit(), wire::minimumMemLimit());
    users.save(file);
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// `user key --output K` over a K that others may read, and a users file rewritten over one
// that others may read: a watcher that looks at every file of the directory at each change
// never finds one open to others, and the results are 0600.
TEST(SecretFile, KeyAndUsersFileOverAFileOthersMayReadAreNeverOpenToThem) {
    testing_support::TempDir dir("ffnet-secret");
    const fs::path config = dir.path() / "ffserver.conf";
    std::ofstream(config) << "users-file = users\n";
    writeUsers(dir.path() / "users", {{"alice", "tea"}, {"carol", "coffee"}});
    fs::create_directories(dir.path() / "keys");
    const fs::path key = dir.path() / "keys" / "alice.key";
    for (int run = 0; run < 10; ++run) {
        std::ofstream(key, std::ios::trunc) << "old\n";
        ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
        ModeWatcher watcher(dir.path() / "keys");
        ASSERT_EQ(writeKey("alice", key, config, "tea"), 0);
        watcher.stop();
        EXPECT_EQ(watcher.exposures(), std::vector<std::string>{}) << "run " << run;
        EXPECT_EQ(modeOf(key), 0600u);
        EXPECT_EQ(readTextFile(key).rfind("corvane-logon-key 1\nuser alice\n", 0), 0u);
    }

    ASSERT_EQ(::chmod((dir.path() / "users").c_str(), 0644), 0);
    ModeWatcher watcher(dir.path());
    ASSERT_EQ(std::system((std::string(FFSERVER_PROGRAM) + " user remove carol --config '" +
                           config.string() + "' 2>/dev/null")
                              .c_str()),
              0);
    watcher.stop();
    EXPECT_EQ(watcher.exposures(), std::vector<std::string>{});
    EXPECT_EQ(modeOf(dir.path() / "users"), 0600u);
    EXPECT_EQ(UserStore::load(dir.path() / "users").names(), std::vector<std::string>{"alice"});
}

// A key the server refuses is reported as refused, not as a logon that had no terminal to be
// asked on; a key file far larger than a key, or a FIFO, is refused at once without being
// read whole (or waited on).
TEST(SecretFile, RefusedKeyIsSaidAndOversizedKeyFilesAreNotRead) {
    testing_support::TempDir dir("ffnet-keyrefused");
    const fs::path config = dir.path() / "ffserver.conf";
    std::ofstream(config) << "users-file = users\n";
    writeUsers(dir.path() / "users", {{"alice", "old password"}});
    const fs::path key = dir.path() / "alice.key";
    ASSERT_EQ(writeKey("alice", key, config, "old password"), 0);
    // The password changes: the key no longer fits.
    writeUsers(dir.path() / "users", {{"alice", "new password"}});
    ServerProcess server(config, dir.path() / "server.log");
    const fs::path err = dir.path() / "err";
    const std::string tasks = "env CORVANE_FF_CONFIG=/dev/null " + std::string(FFSERVER_PROGRAM) +
                              " tasks --server 127.0.0.1:" + std::to_string(server.port());
    EXPECT_NE(
        runAlone(tasks + " --logon-key '" + key.string() + "' >/dev/null 2>'" + err.string() + "'"),
        0);
    const std::string said = readTextFile(err);
    EXPECT_NE(said.find("logon key of user 'alice' was refused"), std::string::npos) << said;
    EXPECT_EQ(said.find("no terminal"), std::string::npos) << said;
    EXPECT_EQ(said.find("Logon cancelled"), std::string::npos) << said;

    // 300 MB of nothing (a sparse file), and a FIFO, each in the key's place.
    const fs::path huge = dir.path() / "huge.key";
    {
        std::ofstream(huge).flush();
        ASSERT_EQ(::truncate(huge.c_str(), 300L * 1000 * 1000), 0);
        ASSERT_EQ(::chmod(huge.c_str(), 0600), 0);
    }
    const fs::path fifo = dir.path() / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [file, why] : {std::pair{huge, std::string("larger than 64 KiB")},
                                    std::pair{fifo, std::string("not a regular file")}}) {
        EXPECT_NE(runAlone(tasks + " --logon-key '" + file.string() + "' >/dev/null 2>'" +
                           err.string() + "'"),
                  0);
        EXPECT_NE(readTextFile(err).find(why), std::string::npos) << readTextFile(err);
    }
}

} // namespace
} // namespace ffserver::net
