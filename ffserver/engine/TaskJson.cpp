// JSON lines for tasks.
#include "ffserver/engine/TaskJson.h"

#include <cstdio>
#include <ctime>

namespace ffserver {

namespace {

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t left) {
    // The lead byte decides the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and 0xF5 upwards would lie beyond U+10FFFF, so none of them may
    // begin a sequence.
    const unsigned char c = p[0];
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off at the end of the text is refused without
    // reading past it.
    if (left < n)
        return 0;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Well-formed bits can still be invalid: E0 80 80 is an overlong zero (below 0x800), ED A0 80
    // is the surrogate U+D800, and F4 90 80 80 is 0x110000, past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A negative value means not known; 0 is a real value and is printed as 0.
std::string sizeOrNull(std::int64_t size) {
    return size < 0 ? "null" : std::to_string(size);
}

// A share with one decimal, e.g. "12.5"; "null" when it cannot be told.
std::string percentOrNull(double percent, bool known) {
    if (!known)
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", percent);
    return buf;
}

std::string timeOrNull(std::int64_t unixMs) {
    return unixMs <= 0 ? std::string("null") : jsonQuoted(utcTimestamp(unixMs));
}

// A task's figure before or after: null when it was not measured.
std::string measuredOrNull(const wire::SpaceFigure& figure) {
    return figure.sizeBytes < 0 ? std::string("null") : spaceFigureJson(figure);
}

} // namespace

std::string figureMethodName(wire::FigureMethod method) {
    switch (method) {
    case wire::FigureMethod::Measured:
        return "measured";
    case wire::FigureMethod::Sampled:
        return "sampled";
    case wire::FigureMethod::Estimated:
        return "estimated";
    }
    // Reached when the method holds a number outside the enumerators, which a cast from an integer
    // can produce.
    return "unknown";
}

// Walks the bytes once, with each branch moving `i` past what it consumed. Quotes, backslashes and
// control characters are handled first, so utf8Length() sees only bytes from 0x80 up.
std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = utf8Length(p + i, size - i); n > 0) {
            // C1 controls and the line and paragraph separators: escaped, so that a log or a
            // terminal that shows the line never acts on them.
            const bool c1 = n == 2 && c == 0xC2 && p[i + 1] < 0xA0;
            const bool separator =
                n == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
            if (c1 || separator) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x",
                              c1 ? p[i + 1] : 0x2000u + (p[i + 2] - 0x80u));
                out += buf;
            } else {
                out.append(text, i, n);
            }
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
    return out;
}

// The numbers are the values of TaskKind, which the status record carries as a plain integer; a
// new kind needs a case here too.
std::string taskKindName(std::int32_t kind) {
    switch (kind) {
    case 1:
        return "rebuild";
    case 2:
        return "pack";
    case 3:
        return "check";
    default:
        return "unknown";
    }
}

std::string utcTimestamp(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, whereas gmtime shares a static one between threads.
    gmtime_r(&seconds, &tm);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime has no field for milliseconds, so they are appended where it stopped: 1500 gives
    // 1970-01-01T00:00:01.500Z.
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(unixMs % 1000));
    return stamp;
}

std::string taskJson(const TaskInfo& task) {
    const RebuildStatus& s = task.status;
    // The kind comes from the status record, not from the entry's other fields, and decides which
    // keys hold null and whether the pack keys appear.
    const bool pack = s.taskKind == 2;
    const bool check = s.taskKind == 3;
    // A task that never started (refused before the server took it) has no number and no
    // start: null, so that a script reading the line finds every key and no made-up value.
    const bool started = task.id >= 0;
    std::string out = "{\"task\":" + (started ? std::to_string(task.id) : std::string("null"));
    out += ",\"alias\":" + jsonQuoted(task.alias);
    out += ",\"table\":" + jsonQuoted(task.table);
    // No index for a pack or a check, nor for a step that failed before it reached one.
    const bool noIndex = pack || check || task.indexNumber < 0;
    out += ",\"index\":" + (noIndex ? std::string("null") : std::to_string(task.indexNumber));
    out += ",\"indexName\":" + (noIndex ? std::string("null") : jsonQuoted(task.indexName));
    out += ",\"kind\":" + jsonQuoted(taskKindName(s.taskKind));
    out += ",\"started\":" + (started ? timeOrNull(task.startedUnixMs) : std::string("null"));
    out += ",\"rows\":" + std::to_string(s.rowsTotal);
    out += ",\"elapsedMs\":" + std::to_string(s.elapsedMs);
    out += ",\"percent\":" + std::to_string(s.percentDone);
    out += std::string(",\"finished\":") + (s.finished ? "true" : "false");
    if (pack) {
        out += ",\"sizeBefore\":" + sizeOrNull(task.sizeBefore);
        out += ",\"sizeAfter\":" + sizeOrNull(task.sizeAfter);
        out += std::string(",\"online\":") + (task.online ? "true" : "false");
        // Not a size, but it follows the same rule: -1 (not known) becomes null, while a hold of 0
        // ms is printed as 0.
        out += ",\"lockHeldMs\":" + sizeOrNull(task.lockHeldMs);
    }
    out += ",\"spaceBefore\":" + measuredOrNull(task.spaceBefore);
    out += ",\"spaceAfter\":" + measuredOrNull(task.spaceAfter);
    out += ",\"result\":" + std::to_string(s.resultCode);
    out += ",\"resultText\":" + jsonQuoted(resultText(s.resultCode));
    out += ",\"reason\":" + jsonQuoted(task.reason);
    out += "}";
    return out;
}

// A negative index number marks the table's own figure, the same test tableSpaceJson() uses to
// tell it from the index figures.
std::string spaceFigureJson(const wire::SpaceFigure& f) {
    const bool table = f.indexNumber < 0;
    std::string out = "{\"index\":" + (table ? std::string("null") : std::to_string(f.indexNumber));
    out += ",\"name\":" + (table ? std::string("null") : jsonQuoted(f.name));
    out += ",\"sizeBytes\":" + sizeOrNull(f.sizeBytes);
    out += ",\"reclaimableBytes\":" + sizeOrNull(f.reclaimableBytes);
    // Guards the division against a size of 0 and keeps an unknown -1 from showing as a negative
    // share. With 40960 of 81920 bytes the result is 50.0.
    const bool shareKnown = f.sizeBytes > 0 && f.reclaimableBytes >= 0;
    out += ",\"reclaimablePercent\":" +
           percentOrNull(shareKnown ? 100.0 * static_cast<double>(f.reclaimableBytes) /
                                          static_cast<double>(f.sizeBytes)
                                    : 0.0,
                         shareKnown);
    out += ",\"deadBytes\":" + sizeOrNull(f.deadBytes);
    out += ",\"freeBytes\":" + sizeOrNull(f.freeBytes);
    // The fill is stored in thousandths, so 482 prints as 48.2; a negative value means unknown and
    // prints null.
    out += ",\"usedPercent\":" + percentOrNull(f.usedPermille / 10.0, f.usedPermille >= 0);
    out += ",\"method\":" + jsonQuoted(figureMethodName(f.method));
    out += ",\"measured\":" + timeOrNull(f.measuredUnixMs);
    out += "}";
    return out;
}

std::string tableSpaceJson(const wire::TableSpace& space) {
    std::string out = "{\"table\":" + jsonQuoted(space.table);
    const wire::SpaceFigure* own = nullptr;
    std::string indexes;
    for (const auto& figure : space.figures) {
        if (figure.indexNumber < 0) {
            // The first figure without an index is taken as the table's own, and later ones are
            // left out. The pointer refers into space.figures, which stays unchanged during the
            // call.
            if (!own)
                own = &figure;
            continue;
        }
        if (!indexes.empty())
            indexes += ',';
        // The objects keep the order of space.figures, as nothing is sorted here; number order in
        // the output depends on the order they arrive in.
        indexes += spaceFigureJson(figure);
    }
    out += ",\"figure\":" + (own ? spaceFigureJson(*own) : std::string("null"));
    out += ",\"indexes\":[" + indexes + "]";
    out += ",\"note\":" + jsonQuoted(space.note);
    out += ",\"lastRebuild\":" + timeOrNull(space.lastRebuildUnixMs);
    out += ",\"lastPack\":" + timeOrNull(space.lastPackUnixMs);
    out += "}";
    return out;
}

} // namespace ffserver
