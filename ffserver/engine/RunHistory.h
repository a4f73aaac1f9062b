// When each table was last rebuilt and last packed: what `ffserver check` shows beside the
// figures, kept across restarts in the server's state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ffserver {

// The last finished rebuild and pack of each table of each alias. With a file, every record
// is appended to it as one JSON line ({"alias":..,"table":..,"kind":"rebuild"|"pack",
// "finished":UNIX-MS}) and the file is read again when another process (an embedded engine,
// a second server) has written to it; the file is rewritten with one line per table and kind
// once it has grown to several times that, so it stays bounded. Without a file the history
// lives in memory, for as long as the object does. A file that cannot be read or written (a
// full disk, a file-size limit, a FIFO, device or link in its place or in the place of its
// rewrite, `file` + ".new") is said once through `log`, with the reason, and the history goes
// on in memory; nothing blocks on such a file and no torn line is left. Thread-safe.
class RunHistory {
public:
    // When one table's last runs finished, milliseconds since 1970 (UTC); 0: none on record.
    struct Last {
        std::int64_t rebuildUnixMs = 0;
        std::int64_t packUnixMs = 0;
    };
    enum class Kind { Rebuild, Pack };

    // The most tables remembered; past it the table whose last run is oldest is forgotten.
    static constexpr std::size_t kMaxTables = 10000;

    // `file` empty: memory only. Reads the file when it exists (lines that do not parse are
    // skipped: a torn last line after a crash, a line of a later version). Never throws but
    // for memory; `log` is called for a file that cannot be read.
    explicit RunHistory(std::filesystem::path file = {},
                        std::function<void(const std::string&)> log = {});

    // Notes that a run of `kind` on `alias`'s `table` finished well at `finishedUnixMs`; an
    // earlier time than the one on record changes nothing. Blocks on the file's append.
    // Never throws but for memory.
    void record(const std::string& alias, const std::string& table, Kind kind,
                std::int64_t finishedUnixMs);
    // The last runs on record for `alias`'s `table` (names as recorded, exactly). Reads the
    // file again first when it has changed. Never throws but for memory.
    Last last(const std::string& alias, const std::string& table);

private:
    using Key = std::pair<std::string, std::string>; // alias, table
    void loadLocked();
    void reloadIfChangedLocked();
    void applyLocked(const Key& key, Kind kind, std::int64_t finishedUnixMs);
    void appendLocked(const std::string& line);
    void compactLocked();
    void failedLocked(const std::string& what);

    const std::filesystem::path file_;
    const std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::map<Key, Last> tables_;
    std::uintmax_t seenSize_ = 0; // the file's size after our last read or write
    std::size_t fileLines_ = 0;   // lines in the file after our last read or write
    bool fileFailed_ = false;     // said once; memory only from then on
};

} // namespace ffserver
