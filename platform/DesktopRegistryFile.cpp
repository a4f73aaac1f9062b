// Reads and writes the text form of the desktop's registry file.
#include "platform/DesktopRegistryFile.h"

#include "util/Util.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace desktop {

namespace {

// Names are free text (a command line may hold newlines), so every byte that could break a
// line, and the escape character itself, is written as %XX.
std::string escape(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, which would
    // fail the range tests and index digits out of bounds.
    for (unsigned char c : name) {
        // The space is escaped too, since splitFields cuts a line at every space. A newline (0x0A)
        // becomes %0A and "a b" becomes "a%20b", so a name always stays one field.
        if (c <= 0x20 || c == '%' || c >= 0x7F) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Undoes escape, but is strict only about '%': each one must be followed by two hex digits, or the
// whole name is refused. Other bytes pass through unchanged.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" passes (0 + 2 < 3), while "%4" is refused (0
        // + 2 >= 2).
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = util::hexDigitValue(text[i + 1]);
        const int lo = util::hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Stops on the second digit; the loop's own increment then moves past it.
        i += 2;
    }
    return out;
}

// Accepts digits only, with no sign, prefix or blanks, and refuses a value that does not fit 64
// bits instead of wrapping it.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
    // Twenty digits are the length of the largest 64-bit number in decimal; overflow within that
    // length is caught below.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = util::hexDigitValue(c);
        // One digit reader serves both bases, so the base test is what refuses 'A' in a decimal
        // number.
        if (d < 0 || d >= base)
            return std::nullopt;
        const std::uint64_t next =
            value * static_cast<std::uint64_t>(base) + static_cast<unsigned>(d);
        // Unsigned arithmetic wraps silently, and dividing back reveals it. Sixteen hex F's
        // followed by one more F wrap to the same sixteen F's; divided by 16 that is no longer the
        // old value.
        if (next / static_cast<std::uint64_t>(base) != value)
            return std::nullopt;
        value = next;
    }
    return value;
}

// Keeps empty fields, so a doubled space raises the field count and parseRegistry drops the line.
// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // The test is <= so that a trailing space still yields a last, empty field: "msg C000 " has
    // three fields, and is then dropped for its empty name.
    while (start <= line.size()) {
        const auto space = line.find(' ', start);
        const auto end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(start, end - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    return fields;
}

} // namespace

// The pointer leads into the entries vector, so adding or removing entries may invalidate it.
RegistryEntry* RegistryTable::find(RegistryEntry::Kind kind, std::string_view name) {
    for (auto& e : entries)
        if (e.kind == kind && equalsIgnoringAsciiCase(e.name, name))
            return &e;
    return nullptr;
}

RegistryEntry* RegistryTable::find(RegistryEntry::Kind kind, std::uint32_t number) {
    for (auto& e : entries)
        if (e.kind == kind && e.number == number)
            return &e;
    return nullptr;
}

std::optional<std::uint32_t> RegistryTable::freeNumber() const {
    // Messages and atoms go into one set, because a number taken by either kind is taken for both.
    std::set<std::uint32_t> used;
    for (const auto& e : entries)
        used.insert(e.number);
    for (std::uint32_t n = kFirstRegisteredNumber; n <= kLastRegisteredNumber; ++n)
        if (!used.contains(n))
            return n;
    return std::nullopt;
}

RegistryTable parseRegistry(std::string_view text) {
    RegistryTable table;
    // Numbers accepted so far, of both kinds: an atom may not reuse the number of a message. The
    // first line wins.
    std::set<std::uint32_t> numbers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        // A last line without a newline is still read.
        if (end == std::string_view::npos)
            end = text.size();
        const auto fields = splitFields(text.substr(pos, end - pos));
        pos = end + 1;

        if (fields.size() == 2 && fields[0] == "next") {
            if (auto n = parseNumber(fields[1], 16); n && *n > 0)
                table.nextWindowId = std::max(table.nextWindowId, *n);
            continue;
        }
        const bool isMessage = fields.size() == 3 && fields[0] == "msg";
        const bool isAtom = fields.size() == 4 && fields[0] == "atom";
        if (!isMessage && !isAtom)
            continue;
        const auto number = parseNumber(fields[1], 16);
        auto name = unescape(fields.back());
        // The length limit applies to the decoded name, not to its longer escaped form. The range
        // test also makes the narrowing cast below lossless.
        if (!number || *number < kFirstRegisteredNumber || *number > kLastRegisteredNumber ||
            !name || name->empty() || name->size() > kMaxNameLength || numbers.contains(*number))
            continue;
        RegistryEntry entry;
        entry.kind = isMessage ? RegistryEntry::Kind::Message : RegistryEntry::Kind::Atom;
        entry.number = static_cast<std::uint32_t>(*number);
        entry.name = std::move(*name);
        if (isAtom) {
            const auto refs = parseNumber(fields[2], 10);
            // An atom without references is not kept, and the upper bound keeps the cast to 32
            // bits from cutting the count.
            if (!refs || *refs == 0 || *refs > 0xFFFFFFFFULL)
                continue;
            entry.references = static_cast<std::uint32_t>(*refs);
        }
        // Names are compared per kind and without regard to case, so "Foo" followed by "foo" keeps
        // only the first. The number is recorded after this test, so a line dropped here leaves
        // its number free for a later one.
        if (table.find(entry.kind, std::string_view(entry.name)) != nullptr)
            continue;
        numbers.insert(entry.number);
        table.entries.push_back(std::move(entry));
    }
    return table;
}

std::string formatRegistry(const RegistryTable& table) {
    // Only the fixed part of a line goes through the buffer; the longest, "atom FFFFFFFF
    // 4294967295 ", takes 25 characters. The name is appended to the string directly, so its
    // length does not matter.
    char buf[64];
    std::snprintf(buf, sizeof buf, "next %llx\n",
                  static_cast<unsigned long long>(table.nextWindowId));
    std::string out = buf;
    // An atom 0xC001 with two references and the name "My Name" becomes "atom C001 2 My%20Name".
    for (const auto& e : table.entries) {
        if (e.kind == RegistryEntry::Kind::Message)
            std::snprintf(buf, sizeof buf, "msg %X ", e.number);
        else
            std::snprintf(buf, sizeof buf, "atom %X %u ", e.number, e.references);
        out += buf;
        out += escape(e.name);
        out += '\n';
    }
    return out;
}

} // namespace desktop
