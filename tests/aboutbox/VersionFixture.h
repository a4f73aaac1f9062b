// Test fixtures: PE files carrying a version resource laid out as the tests need.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace aboutbox_test {

// One string entry of a version resource's string table, UTF-8.
using VersionEntry = std::pair<std::string, std::string>;

// The bytes of a version resource: the root "VS_VERSION_INFO" with its 52-byte fixed file
// information, then StringFileInfo with one string table (0406/04E4) holding `entries` in
// order, then VarFileInfo. With `varFileInfoFirst`, VarFileInfo comes before StringFileInfo.
std::vector<std::uint8_t> VersionResourceBytes(const std::vector<VersionEntry>& entries,
                                               bool varFileInfoFirst = false);

// A minimal PE32 file whose resource directory holds `data` as resource (type, id) in
// language 0406.
std::vector<std::uint8_t> PeFile(std::uint16_t type, std::uint16_t id,
                                 const std::vector<std::uint8_t>& data);

// Writes `bytes` to the file `path`; throws std::runtime_error when it cannot.
void WriteFile(const QString& path, const std::vector<std::uint8_t>& bytes);

} // namespace aboutbox_test
