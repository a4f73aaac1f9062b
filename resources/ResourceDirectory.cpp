// Lays out the three-level PE resource directory of our binaries.
#include "resources/ResourceDirectory.h"

#include <limits>
#include <stdexcept>

namespace resources {
namespace {

// Serialises numbered resources into one little-endian byte vector. ResourceDirectory::add files
// each one under its type and id; build first assigns an offset to every table and data entry,
// then writes the tables into a buffer of that size, and finally appends the data while filling in
// the data entries. The passes rely on the maps' sorted iteration, which also gives the tables
// their ascending order.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    put16(out, at, v & 0xFFFF);
    put16(out, at + 2, v >> 16);
}
// Accepts at most 0x7FFFFFFF, which leaves bit 31 of an offset free for kSubdirectory.
std::uint32_t checked(std::size_t v) {
    if (v > std::numeric_limits<std::uint32_t>::max() / 2)
        throw std::length_error("resource directory too large");
    return static_cast<std::uint32_t>(v);
}

} // namespace

// The key has no language, so a second add with the same type and id replaces the first even if
// its language differs.
void ResourceDirectory::add(std::uint16_t type, std::uint16_t id, std::uint16_t language,
                            std::vector<std::uint8_t> data) {
    types_[type][id] = Leaf{language, std::move(data)};
}

std::vector<std::uint8_t> ResourceDirectory::build() const {
    constexpr std::uint32_t kSubdirectory = 0x80000000u;
    // A 16-byte table header and 8 bytes an entry. A single resource takes three tables of 24
    // bytes and a 16-byte data entry, so its data starts at 88.
    auto tableSize = [](std::size_t entries) { return 16 + 8 * entries; };

    // Offsets of every table first, so that each entry can point forward.
    std::size_t size = tableSize(types_.size());
    std::map<std::uint16_t, std::size_t> typeTable;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> idTable;
    for (const auto& [type, ids] : types_) {
        typeTable[type] = size;
        size += tableSize(ids.size());
    }
    for (const auto& [type, ids] : types_)
        for (const auto& [id, leaf] : ids) {
            idTable[{type, id}] = size;
            size += tableSize(1);
        }
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> dataEntry;
    for (const auto& [type, ids] : types_)
        for (const auto& [id, leaf] : ids) {
            dataEntry[{type, id}] = size;
            size += 16;
        }

    std::vector<std::uint8_t> out(size);
    // Writes just the count of numbered entries; the zero-filled buffer already holds 0 for the
    // other header fields, among them the count of named entries.
    auto header = [&](std::size_t at, std::size_t ids) { put16(out, at + 14, checked(ids)); };
    header(0, types_.size());
    std::size_t e = 16;
    for (const auto& [type, ids] : types_) {
        put32(out, e, type);
        put32(out, e + 4, kSubdirectory | checked(typeTable[type]));
        e += 8;
        std::size_t f = typeTable[type];
        header(f, ids.size());
        f += 16;
        for (const auto& [id, leaf] : ids) {
            put32(out, f, id);
            put32(out, f + 4, kSubdirectory | checked(idTable[{type, id}]));
            f += 8;
            const std::size_t g = idTable[{type, id}];
            header(g, 1);
            put32(out, g + 16, leaf.language);
            put32(out, g + 20, checked(dataEntry[{type, id}]));
        }
    }
    for (const auto& [type, ids] : types_)
        for (const auto& [id, leaf] : ids) {
            // Rounds up to a multiple of 8: 93 becomes 96.
            out.resize((out.size() + 7) & ~std::size_t{7});
            const std::size_t d = dataEntry[{type, id}];
            put32(out, d, checked(out.size()));
            put32(out, d + 4, checked(leaf.data.size()));
            out.insert(out.end(), leaf.data.begin(), leaf.data.end());
        }
    checked(out.size());
    return out;
}

} // namespace resources
