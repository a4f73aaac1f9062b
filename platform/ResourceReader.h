// Reads resources out of executable files as plain data: PE (32/64-bit) and ELF (32/64-bit LE).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Resource types of the PE resource directory that callers ask for.
inline constexpr std::uint16_t kResourceTypeIcon = 3;       // RT_ICON
inline constexpr std::uint16_t kResourceTypeGroupIcon = 14; // RT_GROUP_ICON
inline constexpr std::uint16_t kResourceTypeVersion = 16;   // RT_VERSION

// Returns a copy of the raw bytes of the resource (type, id) of the file at `path`, in the
// first language the file lists for it, or nullopt when there is no such resource.
//
// The file is only read, never mapped or run. A PE file's resource directory is found through
// its data directory; an ELF file's in its section ".rsrc", where data addresses count from the
// start of that section. Only regular files are opened. Every offset is checked against the
// file, so a missing, unreadable, truncated or malformed file gives nullopt. Blocks on file
// reads; throws only std::bad_alloc. Thread-safe (no shared state).
std::optional<std::vector<std::uint8_t>> ReadResource(const std::string& path, std::uint16_t type,
                                                      std::uint16_t id);

// As ReadResource, over a whole file image already in memory (the fuzz target's entry).
std::optional<std::vector<std::uint8_t>> FindResourceInImage(std::span<const std::uint8_t> image,
                                                             std::uint16_t type, std::uint16_t id);

// Returns the first icon of the file at `path` as the bytes of an .ico file: the first group
// icon the directory lists (by name or number, first language) with every image of the group
// that the file holds. nullopt when the file has no usable icon. Blocks; throws only
// std::bad_alloc.
std::optional<std::vector<std::uint8_t>> ReadFirstIcon(const std::string& path);

// As ReadFirstIcon, over a whole file image already in memory.
std::optional<std::vector<std::uint8_t>> FirstIconInImage(std::span<const std::uint8_t> image);

} // namespace platform
