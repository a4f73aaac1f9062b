// Tests of the per-desktop directory: its key, its creation and its safety checks.
#include "platform/DesktopDirectory.h"
#include "platform/DesktopError.h"
#include "tests/desktop/TestDesktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using desktop::currentDisplayName;
using desktop::desktopDirectoryFor;

// Checks how the environment selects the desktop's key, that its directory is created closed to
// other users, and that an existing directory which breaks those terms is refused with an
// exception. Each test starts from its own TestDesktop, whose runtimeDir() is the expected parent.
// The tests then change process-wide variables or directory modes step by step, so the order of
// steps within a test matters.
TEST(DesktopDirectory, KeyIsUserAndDisplayWithoutScreen) {
    testutil::TestDesktop td;
    // A null pointer means the variable is unset. Only a numeric screen suffix is dropped, so
    // "host:12.3" becomes "host:12" while ":1.x" stays whole. WAYLAND_DISPLAY wins when both
    // variables are set.
    struct Case {
        const char* display;
        const char* wayland;
        const char* expected;
    } cases[] = {
        {":1", nullptr, ":1"},
        {":1.0", nullptr, ":1"},
        {"host:12.3", nullptr, "host:12"},
        {":1.x", nullptr, ":1.x"},
        {":1", "wayland-0", "wayland:wayland-0"},
        {nullptr, nullptr, "none"},
    };
    for (const auto& c : cases) {
        if (c.display)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        if (c.wayland)
            ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(currentDisplayName(), c.expected) << (c.display ? c.display : "(unset)");
    }
    // Equal arguments must give equal paths, and a change to the display or the third argument
    // alone must give another path.
    EXPECT_EQ(desktopDirectoryFor("/r", ":1", 5), desktopDirectoryFor("/r", ":1", 5));
    EXPECT_NE(desktopDirectoryFor("/r", ":1", 5), desktopDirectoryFor("/r", ":2", 5));
    EXPECT_NE(desktopDirectoryFor("/r", ":1", 5), desktopDirectoryFor("/r", ":1", 6));
    EXPECT_EQ(desktopDirectoryFor("/r", ":1", 5).parent_path(), "/r/corvane-bus");
}

TEST(DesktopDirectory, CreatedPrivate) {
    testutil::TestDesktop td;
    const auto dir = desktop::desktopDirectory();
    EXPECT_EQ(dir.parent_path().parent_path(), td.runtimeDir());
    // Both levels are checked, and lstat does not follow links, so a symlink would fail the
    // S_ISDIR check.
    for (const auto& d : {dir, dir.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    // The second call must accept the directory the first one left behind.
    EXPECT_EQ(desktop::desktopDirectory(), dir);
}

TEST(DesktopDirectory, UnsafeDirectoriesAreRefused) {
    testutil::TestDesktop td;
    const auto base = td.runtimeDir() / "corvane-bus";
    const auto target = td.runtimeDir() / "elsewhere";
    // The link's target is itself a private directory, so only the link can cause the refusal.
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);

    // A symlink planted where our directory belongs.
    ASSERT_EQ(::symlink(target.c_str(), base.c_str()), 0);
    EXPECT_THROW(desktop::desktopDirectory(), desktop::OSError);
    ASSERT_EQ(::unlink(base.c_str()), 0);

    // Open to the group.
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    // chmod ignores the umask, whereas mkdir could have masked the group bits away.
    ASSERT_EQ(::chmod(base.c_str(), 0770), 0);
    try {
        desktop::desktopDirectory();
        ADD_FAILURE() << "a group-accessible directory was used";
    } catch (const desktop::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("other users have access"), std::string::npos)
            << e.what();
    }
    // With the mode private again, ownership is the only reason left for the next refusal.
    ASSERT_EQ(::chmod(base.c_str(), 0700), 0);

    // Someone else's.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
        try {
            desktop::desktopDirectory();
            ADD_FAILURE() << "another user's directory was used";
        } catch (const desktop::OSError& e) {
            EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
        }
    }
}

TEST(DesktopDirectory, FallsBackUnderTmpWhenRuntimeDirIsUnset) {
    testutil::TestDesktop td;
    ::unsetenv("XDG_RUNTIME_DIR");
    testing::internal::CaptureStderr();
    const auto dir = desktop::desktopDirectory();
    const std::string warning = testing::internal::GetCapturedStderr();
    // The user id in the name keeps users apart in the shared /tmp.
    const std::string base = "/tmp/corvane-bus-" + std::to_string(::geteuid());
    EXPECT_EQ(dir.parent_path().parent_path(), base);
    EXPECT_NE(warning.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << warning;
    struct stat st {};
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
