// Small helpers shared by the client, the server and the desktop code: replacing a file in
// one step, comparing names without regard to ASCII case, trimming, hexadecimal text and the
// width of a text on a terminal.
// Nothing here depends on the process locale, Qt or SQLite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The failure of a file operation: what() reads "<path>: <what failed>: <system's reason>",
// and code() is the errno value behind it; with code 0 (no system reason, as for a file of
// the wrong kind) what() reads "<path>: <what failed>".
class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path& path, const std::string& what, int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Where a write of `file` goes: `file` itself when it is a regular file or is not there yet,
// the link's final target when it is a symbolic link to a regular file. Throws FileError
// (touching nothing) when the file or that target is a device, FIFO, socket or directory,
// or the link leads nowhere. Blocks on the file system.
std::filesystem::path writableFileTarget(const std::filesystem::path& file);

// Who may read a file that replaceFileContents writes.
enum class FileAccess {
    Kept,      // the mode of the file replaced (a new file: 0600)
    OwnerOnly, // 0600 whatever the file had: for a file that holds secrets
};

// Writes `text` to a fresh temporary file beside the file (never through a link, never a
// leftover file of that name), syncs it and renames it over the file, so that a crash leaves
// the old contents or the new ones, never a mix. A symbolic link stays: its target is the file
// rewritten. Anything else than a regular file is refused, and nothing is touched. The new file
// keeps the owner and group of the regular file it replaces (the owner as far as the caller may
// give it away) and the mode `access` says; the temporary file has that mode before its first
// byte is written, and a secret's is never readable by anyone but its owner at any moment.
// Blocks on the file system. Throws FileError naming the file and the reason; the temporary
// file is gone again on every failure.
void replaceFileContents(const std::filesystem::path& file, std::string_view text,
                         FileAccess access = FileAccess::Kept);

// What goes in front of a log line on standard error: the UTC time ("2026-12-15T20:01:08Z ")
// or nothing when standard error is the systemd journal's stream (JOURNAL_STREAM), which
// stamps each line itself. Throws only std::bad_alloc.
std::string logLinePrefix();

// `text` made safe to show on a terminal or in a log line: control characters (C0, DEL, the
// C1 range), the line and paragraph separators U+2028/U+2029 and bytes that are not UTF-8
// become \xNN or \uNNNN escapes, a backslash becomes \\; beyond `maxBytes` of `text` the rest
// is cut and "... (N bytes)" says how long it was. Throws only std::bad_alloc.
std::string displayable(std::string_view text, std::size_t maxBytes = 256);

// `text` of several lines (an error a server sent, with its reasons below the first line) as
// a terminal may show it: each line made displayable() with `maxBytesPerLine`, the line
// breaks kept (a carriage return before one dropped). Throws only std::bad_alloc.
std::string displayableLines(std::string_view text, std::size_t maxBytesPerLine = 4096);

// How much of a peer's text a log line repeats by default.
inline constexpr std::size_t kLogTextBytes = 128;

// The one form in which a text that came from a client or a peer (a name, a user name, a
// program's name) enters a log line: as displayable() gives it (control characters, line
// separators and bytes that are not UTF-8 escaped, a backslash doubled, cut after `maxBytes`
// with "... (N bytes)"), with each single and double quote escaped as \' and \" as well, so
// that it stays inside the quotes the line puts around it. At most about 4 * maxBytes + 32
// bytes long. Throws only std::bad_alloc.
std::string logText(std::string_view text, std::size_t maxBytes = kLogTextBytes);

// `line` with each control byte (C0 and DEL: a line break, a carriage return, an escape)
// written as \xNN and nothing else changed: what a log sink writes, so that a line stays one
// line whatever a caller put into it, without escaping twice what logText() escaped. Throws
// only std::bad_alloc.
std::string singleLine(std::string_view line);

// `c` with 'A'..'Z' mapped to 'a'..'z'; every other byte is returned unchanged, whatever the
// process locale says (a Turkish locale would otherwise map 'I' elsewhere). Throws nothing.
char asciiLower(char c) noexcept;

// `text` with asciiLower applied to each byte. Throws only std::bad_alloc.
std::string asciiLowered(std::string_view text);

// Whether `a` and `b` have the same length and the same bytes once ASCII letters are folded
// to one case. Bytes outside ASCII compare exactly; embedded NULs count like any byte.
// Independent of the process locale. Throws nothing.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// `text` without the blanks (space, tab, carriage return, line feed) at either end; a view
// into `text`, which must outlive it. Throws nothing.
std::string_view trimmed(std::string_view text) noexcept;

// The value 0-15 of the hexadecimal digit `c` (either case), or -1 for any other character.
// Throws nothing.
int hexDigitValue(char c) noexcept;

// The bytes as hexadecimal text, two lower-case digits a byte. Throws only std::bad_alloc.
std::string toHex(const std::uint8_t* bytes, std::size_t size);

// The bytes that `text` spells in hexadecimal (either case, two digits a byte), or nothing
// when `text` has an odd length or any other character. Throws only std::bad_alloc.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

// The 16 lower-case hexadecimal digits of `value`, leading zeros kept. Throws only
// std::bad_alloc.
std::string hex16(std::uint64_t value);

// The number of terminal columns that the UTF-8 `text` takes: two for an East Asian wide or
// fullwidth character or an emoji, none for a combining mark or zero-width joiner, one for
// any other character and for each byte that is not valid UTF-8. Independent of the process
// locale. Throws nothing.
std::size_t displayWidth(std::string_view text) noexcept;

// `text` followed by spaces up to `width` columns (displayWidth); unchanged when it is as wide
// already or wider. Throws only std::bad_alloc.
std::string paddedToWidth(std::string_view text, std::size_t width);

} // namespace util
