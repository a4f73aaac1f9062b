// Replacing the configuration or users file keeps who may read it.
#include "tests/support/TempDir.h"
#include "util/Util.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AtomicFile, RewriteKeepsTheOwnerAndModeOfTheFileItReplaces) {
    testing_support::TempDir dir("ffserver-atomic");
    const fs::path file = dir.path() / "ffserver.conf";
    std::ofstream(file) << "old\n";
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Root rewriting a service's file (say by `ffserver alias add`) must leave it the
    // service's; only root can hand a file to another user, so only root checks that part.
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    }

    replaceFileContents(file, "new\n");
    EXPECT_EQ(contents(file), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);

    // A new file is private.
    const fs::path fresh = dir.path() / "users";
    replaceFileContents(fresh, "alice\n");
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
        << "no temporary file is left behind";
}

TEST(AtomicFile, FailureNamesTheFileAndLeavesTheOldContents) {
    testing_support::TempDir dir("util-atomic");
    try {
        replaceFileContents(dir.path() / "missing" / "users", "x");
        FAIL() << "no error for a missing directory";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("missing/users"), std::string::npos) << e.what();
    }
    // A directory in the file's place cannot be replaced; it stays, with no temporary beside it.
    fs::create_directory(dir.path() / "conf");
    EXPECT_THROW(replaceFileContents(dir.path() / "conf", "x"), FileError);
    EXPECT_TRUE(fs::is_directory(dir.path() / "conf"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace util
