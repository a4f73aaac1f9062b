// Tests of registered messages and atoms on a real registry file, across processes.
#include "platform/Desktop.h"
#include "tests/desktop/TestDesktop.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a forked child and returns what it wrote as a number.
template <typename Body> std::uint32_t inChild(Body body) {
    // The pipe must exist before the fork so that both processes share it.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The body works on the child's copy of memory, so the parent sees only this value and
        // what the body changes outside the process, such as files.
        const std::uint32_t value = body();
        [[maybe_unused]] auto n = ::write(fds[1], &value, sizeof value);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now, so if the child dies early the read returns
    // instead of blocking, and the value stays 0.
    std::uint32_t value = 0;
    EXPECT_EQ(::read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return value;
}

// "p<i>-<k>", built without operator+ on a temporary, which GCC 12 misreads under -O3.
std::string atomName(int i, int k) {
    // The dash keeps the pairs distinct: without it, 1 and 12 would give the same text as 11 and
    // 2.
    std::string name = "p";
    name += std::to_string(i);
    name += '-';
    name += std::to_string(k);
    return name;
}

} // namespace

TEST(DesktopMessages, SameNumberInEveryProcessIgnoringCase) {
    testutil::TestDesktop td;
    // The child has exited before the parent registers the name, so an equal number must come from
    // state kept outside both processes.
    const std::uint32_t child =
        inChild([] { return desktop::registerWindowMessage("wm_KTAppGetID"); });
    EXPECT_GE(child, 0xC000u);
    EXPECT_LE(child, 0xFFFFu);
    EXPECT_EQ(desktop::registerWindowMessage("WM_KTAPPGETID"), child);
    const std::uint32_t other = desktop::registerWindowMessage("wm_KTAppRestore");
    EXPECT_NE(other, child);
    EXPECT_NE(other, 0u);
}

TEST(DesktopMessages, BadNamesYieldZero) {
    testutil::TestDesktop td;
    EXPECT_NE(desktop::registerWindowMessage(std::string(255, 'm')), 0u);
    // Clearing the error first proves that EINVAL comes from the call below.
    desktop::setLastError(0);
    EXPECT_EQ(desktop::registerWindowMessage(std::string(256, 'm')), 0u);
    EXPECT_EQ(desktop::getLastError(), EINVAL);
    EXPECT_EQ(desktop::registerWindowMessage(""), 0u);
}

TEST(DesktopMessages, UnusableDesktopYieldsZero) {
    testutil::TestDesktop td;
    ::setenv("XDG_RUNTIME_DIR", (td.runtimeDir() / "missing" / "deeper").c_str(), 1);
    // The parent of the runtime directory does not exist, so the desktop cannot be set up. The
    // caller gets 0 and an error code, not an exception.
    EXPECT_EQ(desktop::registerWindowMessage("wm_Anything"), 0u);
    EXPECT_EQ(desktop::getLastError(), ENOENT);
}

TEST(DesktopAtoms, ReferenceCountedAcrossProcesses) {
    testutil::TestDesktop td;
    // The child's reference must outlive the child, because an atom belongs to the desktop and not
    // to the process that added it.
    const desktop::Atom atom =
        static_cast<desktop::Atom>(inChild([] { return desktop::globalAddAtom("Some Text"); }));
    ASSERT_NE(atom, 0);
    EXPECT_EQ(desktop::globalAddAtom("SOME TEXT"), atom); // a second reference
    char buf[260];
    ASSERT_EQ(desktop::globalGetAtomName(atom, buf, sizeof buf), 9u);
    // The text keeps the spelling of the first add, not that of the later one in capitals.
    EXPECT_STREQ(buf, "Some Text");

    // Two references are held. The first delete leaves one, so the name is still readable; the
    // second removes the atom, and a third has nothing to delete.
    EXPECT_TRUE(desktop::globalDeleteAtom(atom));
    EXPECT_EQ(desktop::globalGetAtomName(atom, buf, sizeof buf), 9u);
    EXPECT_TRUE(desktop::globalDeleteAtom(atom));
    EXPECT_EQ(desktop::globalGetAtomName(atom, buf, sizeof buf), 0u);
    EXPECT_EQ(desktop::getLastError(), ENOENT);
    EXPECT_FALSE(desktop::globalDeleteAtom(atom));
}

TEST(DesktopAtoms, NamesHoldAtMost255Bytes) {
    testutil::TestDesktop td;
    const std::string longest(255, 'a');
    const desktop::Atom atom = desktop::globalAddAtom(longest);
    ASSERT_NE(atom, 0);
    // This leaves room for 255 bytes and the terminating NUL.
    char buf[260];
    EXPECT_EQ(desktop::globalGetAtomName(atom, buf, sizeof buf), 255u);
    EXPECT_EQ(std::string(buf), longest);
    // A short buffer gets the beginning, NUL-terminated.
    char small[4];
    // The returned count leaves out the NUL, so four bytes of buffer yield 3.
    EXPECT_EQ(desktop::globalGetAtomName(atom, small, sizeof small), 3u);
    EXPECT_STREQ(small, "aaa");

    EXPECT_EQ(desktop::globalAddAtom(std::string(256, 'a')), 0);
    EXPECT_EQ(desktop::getLastError(), EINVAL);
    EXPECT_EQ(desktop::globalAddAtom(""), 0);
}

TEST(DesktopAtoms, ConcurrentAddsNeverShareANumber) {
    testutil::TestDesktop td;
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // All four children are started before any is waited for, so that their adds can overlap.
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int k = 0; k < 25; ++k)
                if (desktop::globalAddAtom(atomName(i, k)) == 0)
                    ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child reports a failed add by exit status 1, and death by a signal counts as failure
        // too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every name kept its own atom: adding it again finds the same one with its text.
    std::set<desktop::Atom> atoms;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 25; ++k) {
            const std::string name = atomName(i, k);
            const desktop::Atom atom = desktop::globalAddAtom(name);
            char buf[260];
            ASSERT_NE(desktop::globalGetAtomName(atom, buf, sizeof buf), 0u);
            EXPECT_EQ(std::string(buf), name);
            atoms.insert(atom);
        }
    // Four children with 25 names each make 100; two names sharing a number would leave the set
    // smaller.
    EXPECT_EQ(atoms.size(), 100u);
}
