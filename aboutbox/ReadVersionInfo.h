// The version-resource reader: the string entries of an executable's version resource as
// Name=value lines.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace aboutbox {

// The parse failure: the resource's first child is not the StringFileInfo block where this
// reader expects it. Its message is always "Unrecognised version block".
class EUnrecognisedVersionBlock : public std::runtime_error {
public:
    EUnrecognisedVersionBlock();
};

// Returns the string entries of the first string table of the version resource (type 16,
// id 1, first language) of the executable file at `fileName`, one "Key=Value" line per entry
// in file order, duplicates kept. Keys and values are converted from UTF-16LE to UTF-8, an
// unpaired surrogate becoming U+FFFD; values are never trimmed.
//
// Empty path, an unreadable or non-executable file, no version resource 1, or a root key other
// than "VS_VERSION_INFO": an empty list, no error. The file is read as data only. Blocks on
// file reads. Throws EUnrecognisedVersionBlock (see ParseStringTable) and std::bad_alloc.
// The caller owns the returned list.
std::vector<std::string> ReadVersionInfo(const std::string& fileName);

// Inner step of ReadVersionInfo. `data` is the whole version resource. Fails with
// EUnrecognisedVersionBlock unless the text at offset 98 reads "StringFileInfo"; otherwise
// clears `list` and appends the entries of the string table at offset 128, walked from
// offset 152. Every read is held to the resource's size; the walk ends at an entry of length
// 0 or at one that runs past the table's end; an entry without value text gives "Key=".
// Does not block; throws EUnrecognisedVersionBlock and std::bad_alloc.
void ParseStringTable(std::span<const std::uint8_t> data, std::vector<std::string>& list);

} // namespace aboutbox
