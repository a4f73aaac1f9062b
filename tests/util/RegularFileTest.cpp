// Opening only regular files, never blocking on a FIFO or anything else in their place.
#include "util/RegularFile.h"

#include "tests/support/TempDir.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OpensARegularFileInBlockingMode) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "state";
    const int fd = util::openRegularFile(file, O_RDWR | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::close(fd);
}

// Each of these would block open() or a later read() for ever, or is no file at all: each is
// refused at once, with what it was.
TEST(RegularFile, RefusesAnythingElseWithoutBlocking) {
    testing_support::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto target = dir.path() / "target";
    std::ofstream(target) << "x";
    const auto link = dir.path() / "link";
    fs::create_symlink(target, link);
    const struct {
        fs::path file;
        int flags;
        util::Links links;
        const char* why;
    } cases[] = {
        {fifo, O_RDONLY, util::Links::Follow, "not a regular file but a FIFO"},
        {fifo, O_RDWR | O_APPEND, util::Links::Follow, "not a regular file but a FIFO"},
        {fifo, O_WRONLY | O_CREAT | O_TRUNC, util::Links::Follow, "not a regular file but a FIFO"},
        {dir.path(), O_RDONLY, util::Links::Follow, "not a regular file but a directory"},
        {"/dev/null", O_RDWR, util::Links::Follow, "not a regular file but a character device"},
        {link, O_RDONLY, util::Links::Refuse, "a symbolic link"},
        {dir.path() / "missing", O_RDONLY, util::Links::Follow, "No such file"},
    };
    for (const auto& c : cases) {
        std::string why;
        errno = 0;
        EXPECT_EQ(util::openRegularFile(c.file, c.flags, 0600, c.links, &why), -1) << c.file;
        EXPECT_NE(errno, 0) << c.file;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.file << ": " << why;
    }
    // A link to a regular file is followed where links are allowed.
    const int fd = util::openRegularFile(link, O_RDONLY);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

} // namespace
