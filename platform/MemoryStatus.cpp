// Reads the memory status from /proc/meminfo, getrlimit and /proc/self/status.
#include "platform/MemoryStatus.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

namespace platform {

namespace {

// Finds "Name:   1234 kB" in a /proc text and returns the figure in bytes; nullopt when the
// line is absent. A line that is there but unreadable or too large is an error, not absent.
std::optional<std::uint64_t> FieldBytes(std::string_view text, std::string_view name,
                                        std::string_view source) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // When the last line has no newline, pos ends up one past text.size(). The loop condition
        // then stops the walk before substr could be given that position, which would throw.
        pos = end + 1;
        // The length test comes first so that line[name.size()] is in range. The name must start
        // the line and be followed at once by the colon, so "Cached" does not match "SwapCached: 5
        // kB".
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':')
            continue;
        std::string_view rest = line.substr(name.size() + 1);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        if (i == rest.size() || rest[i] < '0' || rest[i] > '9')
            throw std::runtime_error("Unreadable figure " + std::string(name) + " in " +
                                     std::string(source));
        std::uint64_t value = 0;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            // Digits are gathered from the left: "123" goes 1, 12, 123. Both builtins report a
            // result that does not fit 64 bits, so 18446744073709551615 is accepted and one more
            // throws.
            if (__builtin_mul_overflow(value, 10u, &value) ||
                __builtin_add_overflow(value, static_cast<unsigned>(rest[i] - '0'), &value))
                throw std::runtime_error("Figure " + std::string(name) + " in " +
                                         std::string(source) + " is too large");
        }
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        // Everything left on the line counts as the unit, so trailing text after "kB" is an error.
        // "1234 kB" gives 1234 * 1024 = 1263616, and a bare number is taken as bytes.
        std::string_view unit = rest.substr(i);
        std::uint64_t scale = 1;
        if (unit == "kB")
            scale = 1024;
        else if (!unit.empty())
            throw std::runtime_error("Unknown unit \"" + std::string(unit) + "\" of " +
                                     std::string(name) + " in " + std::string(source));
        // The digits may fit 64 bits while the figure in bytes does not, so the scaling needs its
        // own check.
        if (__builtin_mul_overflow(value, scale, &value))
            throw std::runtime_error("Figure " + std::string(name) + " in " + std::string(source) +
                                     " is too large");
        return value;
    }
    return std::nullopt;
}

// For figures without which there is no result: absence, which FieldBytes reports as nullopt,
// becomes an exception here.
std::uint64_t RequiredBytes(std::string_view text, std::string_view name, std::string_view source) {
    if (auto v = FieldBytes(text, name, source))
        return *v;
    throw std::runtime_error("No figure " + std::string(name) + " in " + std::string(source));
}

// Stops at the largest value instead of wrapping, so an extreme sum cannot turn into a small
// figure.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string ReadProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("Cannot read ") + path + ": " + std::strerror(errno));
    // Files in /proc report a size of 0, so the text is read to its end rather than by a size
    // asked beforehand.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::uint64_t UserAddressSpaceSize() {
#if defined(__x86_64__)
    return std::uint64_t{1} << 47; // 4-level paging; programs get 5-level space only on request
#elif defined(__aarch64__)
    return std::uint64_t{1} << 48;
#else
    // 32-bit: the usual 3 GiB user split; other 64-bit architectures: as x86-64.
    return sizeof(void*) == 4 ? std::uint64_t{3} << 30 : std::uint64_t{1} << 47;
#endif
}

MemoryStatus MemoryStatusFromText(std::string_view meminfo, std::string_view selfStatus,
                                  std::uint64_t addressSpaceLimit) {
    constexpr std::string_view kMeminfo = "/proc/meminfo";
    constexpr std::string_view kSelfStatus = "/proc/self/status";
    MemoryStatus s;
    s.TotalPhys = RequiredBytes(meminfo, "MemTotal", kMeminfo);
    if (auto avail = FieldBytes(meminfo, "MemAvailable", kMeminfo)) {
        s.AvailPhys = *avail;
    } else {
        // Kernels before 3.14 give no MemAvailable; free plus reclaimable caches is the
        // estimate they leave us.
        s.AvailPhys =
            SaturatingAdd(RequiredBytes(meminfo, "MemFree", kMeminfo),
                          SaturatingAdd(FieldBytes(meminfo, "Buffers", kMeminfo).value_or(0),
                                        FieldBytes(meminfo, "Cached", kMeminfo).value_or(0)));
    }
    // A missing swap line counts as no swap, while one that is present but unreadable still
    // throws.
    const std::uint64_t swapTotal = FieldBytes(meminfo, "SwapTotal", kMeminfo).value_or(0);
    const std::uint64_t swapFree = FieldBytes(meminfo, "SwapFree", kMeminfo).value_or(0);
    s.TotalPageFile = SaturatingAdd(s.TotalPhys, swapTotal);
    s.AvailPageFile = SaturatingAdd(s.AvailPhys, swapFree);

    const std::uint64_t space = UserAddressSpaceSize();
    // On x86-64 a limit of 4 GiB gives 4 GiB, while 0 or 1 << 60 gives the full 1 << 47.
    s.TotalVirtual =
        (addressSpaceLimit == 0 || addressSpaceLimit > space) ? space : addressSpaceLimit;
    const std::uint64_t used = RequiredBytes(selfStatus, "VmSize", kSelfStatus);
    // The limit can be lowered below what the process already uses, and the unsigned subtraction
    // would then wrap to a huge figure. With 4 GiB in total and 1 GiB used, 3 GiB remain.
    s.AvailVirtual = used >= s.TotalVirtual ? 0 : s.TotalVirtual - used;
    return s;
}

MemoryStatus GlobalMemoryStatus() {
    const std::string meminfo = ReadProcFile("/proc/meminfo");
    const std::string selfStatus = ReadProcFile("/proc/self/status");
    // Stays 0, which MemoryStatusFromText takes as "no limit", when getrlimit fails or the soft
    // limit is infinite.
    std::uint64_t limit = 0;
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<std::uint64_t>(rl.rlim_cur);
    return MemoryStatusFromText(meminfo, selfStatus, limit);
}

} // namespace platform
