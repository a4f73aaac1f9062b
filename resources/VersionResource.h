// Builds the VS_VERSIONINFO block of a version resource.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace resources {

struct VersionResource {
    std::array<std::uint16_t, 4> fileVersion{};    // major, minor, patch, tweak
    std::array<std::uint16_t, 4> productVersion{}; // likewise
    std::uint16_t language = 0x0406;               // of the one string table
    std::uint16_t codePage = 0x04E4;
    std::vector<std::pair<std::string, std::string>> strings; // UTF-8, in table order

    // The resource bytes: the root "VS_VERSION_INFO" with the 52-byte fixed file information,
    // then StringFileInfo with one string table, then VarFileInfo's Translation. Throws
    // std::invalid_argument for text that is not valid UTF-8 and std::length_error for a
    // block longer than 65535 bytes.
    std::vector<std::uint8_t> build() const;
};

} // namespace resources
