// Writes a PE resource directory (type -> id -> language -> data) as one blob.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace resources {

// Collects resources by number and lays them out as a PE resource directory whose data
// addresses count from the blob's start, as an ELF ".rsrc" section of ours expects.
class ResourceDirectory {
public:
    // Adds (or replaces) the resource (type, id) in language `language`. Does not block.
    void add(std::uint16_t type, std::uint16_t id, std::uint16_t language,
             std::vector<std::uint8_t> data);

    // The directory: tables in ascending number order, then data entries, then the data,
    // each resource's data aligned to 8 bytes. Throws std::length_error past 4 GiB.
    std::vector<std::uint8_t> build() const;

private:
    struct Leaf {
        std::uint16_t language;
        std::vector<std::uint8_t> data;
    };
    std::map<std::uint16_t, std::map<std::uint16_t, Leaf>> types_;
};

} // namespace resources
