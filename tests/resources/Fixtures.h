// Builds the test fixtures of the resource reader: version blocks, PE resource directories,
// and small PE and ELF files that carry them.
#pragma once

#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// One block of a version resource: header, key, padding, value, padding, children.
struct Block {
    std::u16string key;
    std::uint16_t type = 1;
    Bytes value; // raw value bytes (for text: UTF-16LE with its 0 character)
    std::uint16_t valueLength = 0;
    std::vector<Block> children;
    std::optional<std::uint16_t> length; // overrides the computed wLength
};

Bytes Serialize(const Block& block);

// UTF-16LE bytes of `text` followed by its 0 character.
Bytes Utf16z(const std::u16string& text);

Block StringEntry(const std::u16string& key, const std::u16string& value);
Block StringTable(std::vector<Block> entries, const std::u16string& key = u"040604E4");
Block StringFileInfo(std::vector<Block> tables);
Block VarFileInfo();
// The root "VS_VERSION_INFO"; with `fixedInfo` it carries the 52-byte VS_FIXEDFILEINFO.
Block Root(std::vector<Block> children, bool fixedInfo = true);

// A well-formed version resource with one string table holding `entries`, VarFileInfo after.
Bytes Version(const std::vector<std::pair<std::u16string, std::u16string>>& entries);

struct Resource {
    std::uint16_t type;
    std::uint16_t id;
    std::uint16_t language;
    Bytes data;
};

// A PE resource directory holding `resources`; ids and languages keep the order given, and
// data addresses count from `base`.
Bytes Directory(const std::vector<Resource>& resources, std::uint32_t base);

enum class Format { Pe32, Pe64, Elf32, Elf64 };
const char* Name(Format format);

// A minimal executable of `format` holding `resources` (PE: section .rsrc at an address other
// than its file offset; ELF: a ".rsrc" section, or one called `section`).
Bytes Executable(Format format, const std::vector<Resource>& resources,
                 const std::string& section = ".rsrc");

using TempDir = testing_support::TempDir;

// Writes `bytes` to the file `name` in `dir` and returns its path.
std::string Write(const TempDir& dir, const std::string& name, const Bytes& bytes);

} // namespace fixtures
