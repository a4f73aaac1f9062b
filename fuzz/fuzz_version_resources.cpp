// Feeds outside bytes to the resource reader (as a whole PE or ELF file) and to the version
// parser (as a version resource): neither may crash, hang or read out of bounds.
#include "aboutbox/ReadVersionInfo.h"
#include "platform/ResourceReader.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

void parse(std::span<const std::uint8_t> resource) {
    std::vector<std::string> lines;
    try {
        aboutbox::ParseStringTable(resource, lines);
    } catch (const aboutbox::EUnrecognisedVersionBlock&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto version = platform::FindResourceInImage(bytes, platform::kResourceTypeVersion, 1))
        parse(*version);
    (void)platform::FirstIconInImage(bytes);
    parse(bytes);
    return 0;
}
