// Replacing the configuration or users file keeps who may read it.
#include "tests/support/ModeWatcher.h"
#include "tests/support/TempDir.h"
#include "util/Util.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A secret written over a file that others may read is never readable by them, not even as
// the temporary file while it is written: a watcher looks at every file of the directory at
// each change in it.
TEST(AtomicFile, SecretOverAnOpenFileIsTheOwnersAloneFromTheFirstByte) {
    testing_support::TempDir dir("ffserver-atomic-secret");
    const fs::path file = dir.path() / "logon-key";
    const std::string secret(1 << 20, 's'); // written in several steps, each an event
    for (int run = 0; run < 10; ++run) {
        std::ofstream(file) << "old\n";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        testing_support::ModeWatcher watcher(dir.path());
        replaceFileContents(file, secret, FileAccess::OwnerOnly);
        watcher.stop();
        EXPECT_EQ(watcher.exposures(), std::vector<std::string>{}) << "run " << run;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(contents(file), secret);
    }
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

// Regression: `ffserver user add NAME --config /dev/null` as root replaced the machine's
// /dev/null with a regular file, and a link to the configuration became a file of its own.
// Made here in a temporary directory: a FIFO, a character device (root only), a directory and
// a dangling link are refused with nothing touched; a link's target is rewritten in place.
TEST(AtomicFile, RefusesWhatIsNotARegularFileAndRewritesALinksTarget) {
    testing_support::TempDir dir("util-atomic-kinds");
    struct Case {
        const char* name;
        const char* kind;
        bool made;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"fifo", "a FIFO", ::mkfifo((dir.path() / "fifo").c_str(), 0600) == 0},
        // The same numbers as /dev/null, but a node of our own.
        {"null", "a character device",
         root && ::mknod((dir.path() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0},
        {"dir", "a directory", fs::create_directory(dir.path() / "dir")},
        {"dangling", "a symbolic link to nothing",
         ::symlink("missing-target", (dir.path() / "dangling").c_str()) == 0},
        {"to-fifo", "a FIFO", ::symlink("fifo", (dir.path() / "to-fifo").c_str()) == 0},
    };
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    };
    const auto before = entries();
    for (const auto& c : cases) {
        if (!c.made)
            continue; // the device needs root
        struct stat was {};
        ASSERT_EQ(::lstat((dir.path() / c.name).c_str(), &was), 0) << c.name;
        try {
            replaceFileContents(dir.path() / c.name, "x\n");
            ADD_FAILURE() << c.name << " was written";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.kind), std::string::npos) << e.what();
        }
        EXPECT_THROW(writableFileTarget(dir.path() / c.name), FileError) << c.name;
        struct stat now {};
        ASSERT_EQ(::lstat((dir.path() / c.name).c_str(), &now), 0) << c.name;
        EXPECT_EQ(now.st_ino, was.st_ino) << c.name;
        EXPECT_EQ(now.st_mode, was.st_mode) << c.name;
    }
    EXPECT_EQ(entries(), before) << "nothing made beside them";

    // A link to a regular file: the link stays, its target gets the text, mode and owner kept.
    const fs::path target = dir.path() / "real.conf";
    std::ofstream(target) << "old\n";
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_directory(dir.path() / "etc");
    const fs::path link = dir.path() / "etc" / "ffserver.conf";
    fs::create_symlink("../real.conf", link);
    replaceFileContents(link, "new\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(target), "new\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "etc"), fs::directory_iterator()),
              1);
}

} // namespace
} // namespace util
