// Tests of the memory status: /proc parsing, 64-bit figures, the address-space limit, and
// the real figures of this machine.
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/sysinfo.h>

using platform::MemoryStatus;
using platform::MemoryStatusFromText;

namespace {

constexpr std::uint64_t KiB = 1024;
// 1024 * 1024 * 1024 = 1073741824. The 64-bit type matters, since products such as 64 * GiB do not
// fit in 32 bits.
constexpr std::uint64_t GiB = KiB * KiB * KiB;

// The kB figures count 1024 bytes: 67108864 * 1024 is 64 GiB. MemFree, Buffers and Cached add up
// to only about 3 GiB, so a result built from them instead of MemAvailable would be noticed. The
// last line has no unit and must not disturb the parsing.
const char* const kMeminfo64 = "MemTotal:       67108864 kB\n" // 64 GiB
                               "MemFree:         1048576 kB\n"
                               "MemAvailable:   41943040 kB\n" // 40 GiB
                               "Buffers:          102400 kB\n"
                               "Cached:          2097152 kB\n"
                               "SwapCached:            0 kB\n"
                               "SwapTotal:      8388608 kB\n" // 8 GiB
                               "SwapFree:       6291456 kB\n" // 6 GiB
                               "HugePages_Total:       0\n";

// VmSize is 262144 kB = 256 MiB, the amount subtracted from the address space in the tests below.
// VmPeak and VmRSS differ from it, so reading the wrong line would show.
const char* const kStatus = "Name:\tplatform_memory\nVmPeak:\t  300000 kB\nVmSize:\t  262144 kB\n"
                            "VmRSS:\t   10000 kB\n";

} // namespace

TEST(MemoryStatusFromText, FiguresAbove4GiBAreTrueByteCounts) {
    const MemoryStatus s = MemoryStatusFromText(kMeminfo64, kStatus, 0);
    EXPECT_EQ(s.TotalPhys, 64 * GiB);
    EXPECT_EQ(s.AvailPhys, 40 * GiB);
    // The page file figures include physical memory: 64 GiB + 8 GiB of swap in total, and 40 GiB +
    // 6 GiB available.
    EXPECT_EQ(s.TotalPageFile, 72 * GiB);
    EXPECT_EQ(s.AvailPageFile, 46 * GiB);
    EXPECT_EQ(s.TotalVirtual, platform::UserAddressSpaceSize());
    EXPECT_EQ(s.AvailVirtual, platform::UserAddressSpaceSize() - 256 * KiB * KiB);
}

TEST(MemoryStatusFromText, AddressSpaceLimit) {
    const std::uint64_t space = platform::UserAddressSpaceSize();
    static const struct {
        // Limit in bytes, with 0 for none. The expected total is the smaller of the limit and the
        // address space.
        std::uint64_t limit;
        std::uint64_t total;
        // The total less the 256 MiB in use, but never below 0. With a limit of 128 MiB, an
        // unchecked unsigned subtraction would wrap to a huge number.
        std::uint64_t avail;
    } cases[] = {
        {0, space, space - 256 * KiB * KiB},           // unlimited
        {space * 2, space, space - 256 * KiB * KiB},   // larger than the architecture
        {6 * GiB, 6 * GiB, 6 * GiB - 256 * KiB * KiB}, // a limit above 4 GiB
        {128 * KiB * KiB, 128 * KiB * KiB, 0},         // already past the limit
        {256 * KiB * KiB, 256 * KiB * KiB, 0},         // exactly at it
    };
    for (const auto& c : cases) {
        const MemoryStatus s = MemoryStatusFromText(kMeminfo64, kStatus, c.limit);
        EXPECT_EQ(s.TotalVirtual, c.total) << "limit " << c.limit;
        EXPECT_EQ(s.AvailVirtual, c.avail) << "limit " << c.limit;
    }
}

TEST(MemoryStatusFromText, OldKernelWithoutMemAvailableOrSwap) {
    // Without MemAvailable the estimate is MemFree + Buffers + Cached, here 1024 + 256 + 512 =
    // 1792 kB. Missing swap lines count as zero and are no error, so the page file figures equal
    // the physical ones.
    const MemoryStatus s = MemoryStatusFromText("MemTotal: 4096 kB\nMemFree: 1024 kB\n"
                                                "Buffers: 256 kB\nCached: 512 kB\n",
                                                kStatus, 0);
    EXPECT_EQ(s.TotalPhys, 4096 * KiB);
    EXPECT_EQ(s.AvailPhys, (1024 + 256 + 512) * KiB);
    EXPECT_EQ(s.TotalPageFile, 4096 * KiB);
    EXPECT_EQ(s.AvailPageFile, (1024 + 256 + 512) * KiB);
}

TEST(MemoryStatusFromText, BadInputIsAClearError) {
    static const struct {
        // MemFree is demanded only when MemAvailable is missing, as the second and third rows
        // show. The two large figures fail differently: 99999999999999999999 does not fit in 64
        // bits at all, while 18014398509481984 is 2^54, which fits but becomes 2^64 when
        // multiplied by 1024.
        const char* meminfo;
        const char* status;
        const char* message; // part of the error text
    } cases[] = {
        {"MemFree: 1 kB\n", kStatus, "No figure MemTotal in /proc/meminfo"},
        {"MemTotal: 4096 kB\n", kStatus, "No figure MemFree in /proc/meminfo"},
        {"MemTotal: 4096 kB\nMemAvailable: 1 kB\n", "Name:\tx\n",
         "No figure VmSize in /proc/self/status"},
        {"MemTotal: lots kB\n", kStatus, "Unreadable figure MemTotal"},
        {"MemTotal: 99999999999999999999 kB\n", kStatus, "MemTotal in /proc/meminfo is too large"},
        {"MemTotal: 18014398509481984 kB\n", kStatus, "MemTotal in /proc/meminfo is too large"},
        {"MemTotal: 4 MB\n", kStatus, "Unknown unit \"MB\" of MemTotal"},
    };
    for (const auto& c : cases) {
        try {
            MemoryStatusFromText(c.meminfo, c.status, 0);
            // Reached only if the call did not throw. An exception of another type is not caught
            // below and fails the test through the framework.
            ADD_FAILURE() << "no error for " << c.meminfo;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(MemoryStatusFromText, SimilarNamesDoNotMatch) {
    // "MemTotalX" and "SwapFreeish" must not be taken for the real lines.
    const MemoryStatus s =
        MemoryStatusFromText("MemTotalX: 1 kB\nMemTotal: 8 kB\nMemAvailable: 4 kB\n"
                             "SwapFreeish: 9 kB\nSwapTotal: 2 kB\nSwapFree: 1 kB\n",
                             kStatus, 0);
    // The lookalike line comes first in the text, so a plain prefix match would give 1 KiB here.
    EXPECT_EQ(s.TotalPhys, 8 * KiB);
    // 4 kB available + 1 kB of free swap. Taking the SwapFreeish line would give 13 kB.
    EXPECT_EQ(s.AvailPageFile, 5 * KiB);
}

TEST(GlobalMemoryStatus, RealFiguresOfThisMachine) {
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const MemoryStatus s = platform::GlobalMemoryStatus();
    // A container's /proc/meminfo (lxcfs) may show less than the kernel's own count.
    EXPECT_GT(s.TotalPhys, 0u);
    // sysinfo counts in units of mem_unit bytes. The cast comes before the multiplication so that
    // the product is formed in 64 bits.
    EXPECT_LE(s.TotalPhys, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    EXPECT_GT(s.AvailPhys, 0u);
    EXPECT_LE(s.AvailPhys, s.TotalPhys);
    EXPECT_GE(s.TotalPageFile, s.TotalPhys);
    EXPECT_GE(s.AvailPageFile, s.AvailPhys);
    EXPECT_LE(s.AvailPageFile, s.TotalPageFile);
    EXPECT_GT(s.AvailVirtual, 0u);
    // Strictly less, because the running test itself occupies some address space.
    EXPECT_LT(s.AvailVirtual, s.TotalVirtual);
}

TEST(GlobalMemoryStatus, FollowsTheAddressSpaceLimit) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    const rlim_t wanted = 64 * GiB; // above 4 GiB, far above what this test maps
    // A soft limit may not exceed the hard one, so with a lower hard limit setrlimit would fail.
    // The test is skipped then, as the machine is at fault and not the code.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < wanted)
        GTEST_SKIP() << "hard RLIMIT_AS below 64 GiB";
    // The copy keeps the hard limit and only the soft one changes. An unprivileged process could
    // not raise a lowered hard limit again, and restoring would fail.
    rlimit lowered = old;
    lowered.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const MemoryStatus s = platform::GlobalMemoryStatus();
    // Restored before the figures are checked, so a failed expectation does not leave the limit on
    // later tests in this process.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(s.TotalVirtual, std::min<std::uint64_t>(wanted, platform::UserAddressSpaceSize()));
    EXPECT_LT(s.AvailVirtual, s.TotalVirtual);
}
