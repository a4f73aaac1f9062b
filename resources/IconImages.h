// Draws the Corvane icon and packs it as the icon resources of our binaries.
#pragma once

#include <cstdint>
#include <vector>

namespace resources {

// The icon drawn at size x size pixels as premultiplied-free ARGB, top row first.
std::vector<std::uint32_t> DrawIcon(int size);

// The RT_ICON resource of one image: a 32-bit BITMAPINFOHEADER image (bottom-up rows) with
// its 1-bit AND mask, as icon resources hold them.
std::vector<std::uint8_t> IconResource(const std::vector<std::uint32_t>& argb, int size);

// The RT_GROUP_ICON resource listing the images: sizes[i] is the image with resource id
// firstId + i, and bytes[i] its RT_ICON resource size.
std::vector<std::uint8_t> GroupIconResource(const std::vector<int>& sizes,
                                            const std::vector<std::uint32_t>& bytes,
                                            std::uint16_t firstId);

} // namespace resources
