// The time stamp in front of a log line on standard error.
#include "util/Util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace util {

namespace {

// Whether standard error is the stream systemd named in JOURNAL_STREAM ("device:inode").
bool stderrIsJournal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (!named || !*named)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(named, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat info {};
    return ::fstat(2, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

} // namespace

std::string logLinePrefix() {
    static const bool journal = stderrIsJournal();
    if (journal)
        return {};
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    return stamp;
}

} // namespace util
