// The text form of the desktop's registry file: registered messages, atoms and the window counter.
// Pure code without Qt or I/O, so that the decoder can be fuzzed.
#pragma once

#include "platform/DesktopNames.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

// Registered numbers and atom numbers share this range.
inline constexpr std::uint32_t kFirstRegisteredNumber = 0xC000;
inline constexpr std::uint32_t kLastRegisteredNumber = 0xFFFF;
// The longest name that a registered message or atom holds, in bytes.
inline constexpr std::size_t kMaxNameLength = 255;

struct RegistryEntry {
    enum class Kind { Message, Atom };
    Kind kind = Kind::Message;
    std::uint32_t number = 0;
    std::uint32_t references = 0; // atoms only; messages are never released
    std::string name;
};

struct RegistryTable {
    std::uint64_t nextWindowId = 1;
    std::vector<RegistryEntry> entries;

    // The entry of `kind` whose name equals `name` with letters A-Z and a-z compared without
    // regard to case; nullptr when there is none.
    RegistryEntry* find(RegistryEntry::Kind kind, std::string_view name);
    // The entry of `kind` numbered `number`; nullptr when there is none.
    RegistryEntry* find(RegistryEntry::Kind kind, std::uint32_t number);
    // The lowest number of the range that no entry uses; nullopt when the range is full.
    std::optional<std::uint32_t> freeNumber() const;
};

// Reads the text form. Lines that are malformed, out of range or duplicated are dropped, so that
// a damaged file costs only its damaged entries. Throws nothing.
RegistryTable parseRegistry(std::string_view text);

// The text form of `table`; parseRegistry(formatRegistry(t)) gives t back. Names are escaped
// byte by byte, so any byte may appear in them.
std::string formatRegistry(const RegistryTable& table);

} // namespace desktop
