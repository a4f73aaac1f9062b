// verinfo FILE: prints the version entries of any executable, one Key=Value line each, as the
// About box reads them.
#include "aboutbox/ReadVersionInfo.h"
#include "platform/ResourceReader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A command-line tool that checks its one argument in stages before printing. It parses the
// options, makes sure the file can be opened and is a regular file, looks for a PE or ELF
// signature, and only then hands the path to aboutbox::ReadVersionInfo. Entries go to standard
// output and complaints to standard error, so piped output holds entries alone. The exit status
// tells the failures apart and has to agree with the text below.
constexpr const char* kUsage =
    "usage: verinfo FILE\n"
    "\n"
    "Prints the string entries of FILE's version resource (a PE or ELF executable), one\n"
    "Key=Value line each, in file order, as Corvane's About box reads them. The file is read\n"
    "as data, never run. Use `verinfo -- FILE` for a file whose name starts with '-'.\n"
    "\n"
    "Exit status: 0 when the entries were printed, or when FILE has none (stderr says so);\n"
    "1 on bad usage or when FILE is missing or cannot be read; 2 when its version resource\n"
    "does not begin with the string table this reader expects; 3 when FILE is neither a PE\n"
    "nor an ELF file (a text file, an empty file, a 16-bit NE executable or font).\n";

// Why `path` cannot be read as a file, or "" when it can.
std::string unreadable(const std::string& path) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so fstat can name the
    // problem instead of the tool hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    struct stat info {};
    std::string why;
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(info.st_mode))
        why = "is a directory";
    else if (!S_ISREG(info.st_mode))
        why = "not a regular file";
    ::close(fd);
    return why;
}

// Whether the file starts as a PE file ("MZ" and, where its header points, "PE\\0\\0") or an
// ELF file; only those hold resources this reader finds. Reads at most two small blocks.
bool isPeOrElf(const std::string& path) {
    // Opens without O_NONBLOCK, relying on main having passed the path through unreadable() first.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char head[64] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    bool known = false;
    // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
    // \x7f escape.
    if (got >= 4 && std::memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0) {
        known = true;
    } else if (got == static_cast<ssize_t>(sizeof head) && head[0] == 'M' && head[1] == 'Z') {
        // Offset of the PE signature, stored little-endian in bytes 60 to 63: 80 00 00 00 gives
        // 0x80. Widening each byte first keeps the shift by 24 out of signed int.
        const std::uint32_t at = std::uint32_t(head[60]) | (std::uint32_t(head[61]) << 8) |
                                 (std::uint32_t(head[62]) << 16) | (std::uint32_t(head[63]) << 24);
        unsigned char signature[4] = {};
        // An offset beyond the end of the file makes pread return fewer than 4 bytes, so a
        // truncated file counts as unknown.
        known = ::pread(fd, signature, sizeof signature, static_cast<off_t>(at)) == 4 &&
                std::memcmp(signature, "PE\0\0", 4) == 0;
    }
    ::close(fd);
    return known;
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    bool filesOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!filesOnly && (arg == "--help" || arg == "-h")) {
            std::cout << kUsage;
            return 0;
        }
        if (!filesOnly && arg == "--") {
            // From here on each argument is a file name, even one like "-h".
            filesOnly = true;
        } else if (!filesOnly && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here because of the size test; it is taken as a file name.
            std::cerr << "verinfo: unknown option '" << arg << "'\n" << kUsage;
            return 1;
        } else if (file.empty()) {
            file = arg;
        } else {
            std::cerr << "verinfo: one FILE only\n" << kUsage;
            return 1;
        }
    }
    if (file.empty()) {
        std::cerr << kUsage;
        return 1;
    }
    // Has to come before isPeOrElf, which also returns false when the open fails: a missing file
    // would then exit with 3 instead of 1.
    if (const std::string why = unreadable(file); !why.empty()) {
        std::cerr << "verinfo: " << file << ": " << why << '\n';
        return 1;
    }
    if (!isPeOrElf(file)) {
        std::cerr << "verinfo: " << file << ": not a PE or ELF file\n";
        return 3;
    }
    try {
        const auto lines = aboutbox::ReadVersionInfo(file);
        if (lines.empty()) {
            // The empty list does not say why it is empty, so the resource is looked up again just
            // to choose the message; the status is 0 either way.
            const bool hasResource =
                platform::ReadResource(file, platform::kResourceTypeVersion, 1).has_value();
            std::cerr << "verinfo: " << file << ": "
                      << (hasResource ? "the version resource holds no entries"
                                      : "no version resource")
                      << '\n';
            return 0;
        }
        for (const std::string& line : lines)
            std::cout << line << '\n';
        // Buffered output may fail only when it is flushed, for example on a full disk, so the
        // stream is tested after this.
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "verinfo: cannot write the entries\n";
            return 1;
        }
        return 0;
    } catch (const aboutbox::EUnrecognisedVersionBlock& e) {
        // Caught ahead of std::exception so that this case exits with 2 rather than 1.
        std::cerr << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "verinfo: " << file << ": " << e.what() << '\n';
        return 1;
    }
}
