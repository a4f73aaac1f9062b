// The run history: last rebuild and pack per table, in memory and in a JSON-lines file.
#include "ffserver/engine/RunHistory.h"

#include "ffserver/engine/TaskJson.h"
#include "util/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// The file is rewritten once it holds this many times the lines it needs, and at least this
// many lines more.
constexpr std::size_t kCompactFactor = 4;
constexpr std::size_t kCompactSlack = 256;
// A line longer than this is not ours.
constexpr std::size_t kMaxLineBytes = 4096;

const char* kindName(RunHistory::Kind kind) {
    return kind == RunHistory::Kind::Pack ? "pack" : "rebuild";
}

// Appends the UTF-8 bytes of code point `cp`.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads one flat JSON object of the form this file writes: string and integer members only.
// False for anything else.
class LineReader {
public:
    explicit LineReader(const std::string& line) : s_(line) {}

    bool read(std::string& alias, std::string& table, std::string& kind, std::int64_t& finished) {
        bool haveAlias = false, haveTable = false, haveKind = false, haveFinished = false;
        skipSpace();
        if (!take('{'))
            return false;
        for (bool first = true;; first = false) {
            skipSpace();
            if (take('}'))
                break;
            if (!first && !(take(',') && (skipSpace(), true)))
                return false;
            std::string name;
            if (!string(name))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            if (name == "finished") {
                haveFinished = integer(finished);
                if (!haveFinished)
                    return false;
                continue;
            }
            std::string value;
            if (!string(value))
                return false;
            if (name == "alias")
                alias = std::move(value), haveAlias = true;
            else if (name == "table")
                table = std::move(value), haveTable = true;
            else if (name == "kind")
                kind = std::move(value), haveKind = true;
        }
        skipSpace();
        return i_ == s_.size() && haveAlias && haveTable && haveKind && haveFinished;
    }

private:
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    bool integer(std::int64_t& value) {
        const std::size_t start = i_;
        std::int64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 18)
            v = v * 10 + (s_[i_++] - '0');
        if (i_ == start || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'))
            return false;
        value = v;
        return true;
    }
    bool hex4(std::uint32_t& cp) {
        if (s_.size() - i_ < 4)
            return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                cp |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                cp |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool string(std::string& out) {
        if (!take('"'))
            return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else if (e == 'u') {
                std::uint32_t cp = 0;
                // Our writer escapes only code points below U+10000, never a surrogate.
                if (!hex4(cp) || (cp >= 0xD800 && cp <= 0xDFFF))
                    return false;
                appendUtf8(out, cp);
            } else {
                return false;
            }
        }
        return false;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

std::string lineOf(const std::string& alias, const std::string& table, RunHistory::Kind kind,
                   std::int64_t finishedUnixMs) {
    return "{\"alias\":" + jsonQuoted(alias) + ",\"table\":" + jsonQuoted(table) + ",\"kind\":\"" +
           kindName(kind) + "\",\"finished\":" + std::to_string(finishedUnixMs) + "}\n";
}

} // namespace

RunHistory::RunHistory(fs::path file, std::function<void(const std::string&)> log)
    : file_(std::move(file)), log_(std::move(log)) {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void RunHistory::failedLocked(const std::string& what) {
    if (fileFailed_)
        return;
    fileFailed_ = true;
    if (log_)
        log_("run history " + file_.string() + ": " + what +
             "; the last rebuild and pack of each table are kept in memory only from now on");
}

void RunHistory::applyLocked(const Key& key, Kind kind, std::int64_t finishedUnixMs) {
    if (finishedUnixMs <= 0)
        return;
    const auto found = tables_.find(key);
    if (found == tables_.end() && tables_.size() >= kMaxTables) {
        // Forget the table whose latest run is oldest.
        const auto oldest = std::min_element(tables_.begin(), tables_.end(), [](auto& a, auto& b) {
            return std::max(a.second.rebuildUnixMs, a.second.packUnixMs) <
                   std::max(b.second.rebuildUnixMs, b.second.packUnixMs);
        });
        if (std::max(oldest->second.rebuildUnixMs, oldest->second.packUnixMs) >= finishedUnixMs)
            return;
        tables_.erase(oldest);
    }
    Last& last = tables_[key];
    std::int64_t& slot = kind == Kind::Pack ? last.packUnixMs : last.rebuildUnixMs;
    slot = std::max(slot, finishedUnixMs);
}

void RunHistory::loadLocked() {
    if (file_.empty() || fileFailed_)
        return;
    std::string why;
    // Never blocks: a FIFO or device at the history's place is refused, not read for ever.
    const int fd = util::openRegularFile(file_, O_RDONLY, 0600, util::Links::Refuse, &why);
    if (fd < 0) {
        if (errno == ENOENT) {
            seenSize_ = 0;
            fileLines_ = 0;
        } else {
            failedLocked("cannot be read (" + why + ")");
        }
        return;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            failedLocked(std::string("cannot be read (") + std::strerror(error) + ")");
            return;
        }
        break;
    }
    ::close(fd);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lines;
        if (line.size() > kMaxLineBytes)
            continue;
        std::string alias, table, kind;
        std::int64_t finished = 0;
        if (!LineReader(std::string(line)).read(alias, table, kind, finished))
            continue;
        if (kind == "rebuild" || kind == "pack")
            applyLocked({alias, table}, kind == "pack" ? Kind::Pack : Kind::Rebuild, finished);
    }
    fileLines_ = lines;
    seenSize_ = text.size();
}

void RunHistory::reloadIfChangedLocked() {
    if (file_.empty() || fileFailed_)
        return;
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    if (ec || size == seenSize_)
        return;
    // Records are only ever added (a rewrite keeps the latest of each), so reading the whole
    // file again over what we hold loses nothing of ours.
    loadLocked();
}

void RunHistory::appendLocked(const std::string& line) {
    if (file_.empty() || fileFailed_)
        return;
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    std::string why;
    const int fd =
        util::openRegularFile(file_, O_RDWR | O_CREAT | O_APPEND, 0600, util::Links::Refuse, &why);
    if (fd < 0) {
        failedLocked("cannot be opened for writing (" + why + ")");
        return;
    }
    // One write of one whole line under an exclusive lock, so that another process's appends
    // and rewrites never interleave with it.
    ::flock(fd, LOCK_EX);
    // A crash in the middle of an append leaves a line without its end: start a fresh one,
    // so that the torn line alone is lost and not this one with it.
    std::string text = line;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char lastByte = '\n';
    if (end > 0 && ::pread(fd, &lastByte, 1, end - 1) == 1 && lastByte != '\n')
        text.insert(text.begin(), '\n');
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = n < 0 ? errno : EFBIG; // a short write: the file may grow no further
    // A write cut short (a full disk, a file-size limit) is taken back, so that no torn line
    // stays behind.
    if (n >= 0 && n != static_cast<ssize_t>(text.size()) && end >= 0) {
        if (::ftruncate(fd, end) != 0) {
            // Nothing more can be done: the torn line is skipped when the file is read.
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        failedLocked(std::string("cannot be written (") + std::strerror(error) + ")");
        return;
    }
    ++fileLines_;
    seenSize_ = fs::file_size(file_, ec);
    if (fileLines_ > kCompactFactor * 2 * tables_.size() + kCompactSlack)
        compactLocked();
}

void RunHistory::compactLocked() {
    // Read what others may have added first, so the rewrite keeps their records too.
    loadLocked();
    if (fileFailed_)
        return;
    std::string text;
    std::size_t lines = 0;
    for (const auto& [key, last] : tables_) {
        if (last.rebuildUnixMs > 0) {
            text += lineOf(key.first, key.second, Kind::Rebuild, last.rebuildUnixMs);
            ++lines;
        }
        if (last.packUnixMs > 0) {
            text += lineOf(key.first, key.second, Kind::Pack, last.packUnixMs);
            ++lines;
        }
    }
    const fs::path temporary = file_.string() + ".new";
    std::string why;
    // Never through a link, never into a FIFO (whose open would wait for a reader for ever).
    const int fd = util::openRegularFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600,
                                         util::Links::Refuse, &why);
    if (fd < 0) {
        // Something that is not ours sits where the rewrite goes: the file would only grow.
        failedLocked("cannot be rewritten, " + temporary.filename().string() + ": " + why);
        return;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    int error = n < 0 ? errno : EFBIG;
    bool written = n == static_cast<ssize_t>(text.size());
    if (written && ::fsync(fd) != 0) {
        error = errno;
        written = false;
    }
    ::close(fd);
    std::error_code ec;
    if (!written) {
        fs::remove(temporary, ec);
        failedLocked("cannot be rewritten (" + std::string(std::strerror(error)) + ")");
        return;
    }
    fs::rename(temporary, file_, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return; // the appended file still holds everything; try again at the next record
    }
    fileLines_ = lines;
    seenSize_ = fs::file_size(file_, ec);
}

void RunHistory::record(const std::string& alias, const std::string& table, Kind kind,
                        std::int64_t finishedUnixMs) {
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    applyLocked({alias, table}, kind, finishedUnixMs);
    appendLocked(lineOf(alias, table, kind, finishedUnixMs));
}

RunHistory::Last RunHistory::last(const std::string& alias, const std::string& table) {
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    const auto found = tables_.find({alias, table});
    return found == tables_.end() ? Last{} : found->second;
}

} // namespace ffserver
