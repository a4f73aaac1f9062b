// Screenshots through xwd.
#include "tests/console/x11/Screenshot.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

// Runs xwd as a child process to dump the root window into a file, and parses such a file into a
// Screenshot. The two steps share nothing but the file, so TakeScreenshot has to succeed before
// ReadXwd can find a complete dump there.
extern char** environ;

namespace console_test {

namespace {

std::uint32_t BigEndian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

} // namespace

bool ReadXwd(const std::string& file, Screenshot& shot) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
    // The fixed header is 25 fields of 4 bytes; field 19 is the highest one read below.
    if (d.size() < 100)
        return false;
    auto field = [&](int i) { return BigEndian(d.data() + 4 * i); };
    const std::size_t headerSize = field(0);
    shot.width = static_cast<int>(field(4));
    shot.height = static_cast<int>(field(5));
    shot.lsbFirst = field(7) == 0;
    shot.bytesPerPixel = static_cast<int>(field(11)) / 8;
    shot.bytesPerLine = static_cast<int>(field(12));
    // Pixels follow the header and a colour table of 12-byte entries: a 107-byte header with 256
    // entries puts them at 107 + 3072 = 3179.
    const std::size_t offset = headerSize + field(19) * 12;
    const std::size_t size = static_cast<std::size_t>(shot.bytesPerLine) * shot.height;
    if (shot.bytesPerPixel < 3 || d.size() < offset + size)
        return false;
    shot.pixels.assign(d.begin() + static_cast<long>(offset),
                       d.begin() + static_cast<long>(offset + size));
    return true;
}

bool TakeScreenshot(const std::string& file) {
    std::vector<std::string> args = {"xwd", "-root", "-silent", "-out", file};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xwd", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An xwd ended by a signal counts as failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace console_test
