// The Corvane icon: a database cylinder on a teal tile, with an orange "run" badge. Drawn
// with 4x4 supersampling so that the small sizes stay smooth.
#include "resources/IconImages.h"

#include <algorithm>
#include <cmath>

namespace resources {
namespace {

// Computes an image from plain geometry and serialises it as little-endian resource bytes.
// DrawIcon asks sample for the colour at sixteen points in each pixel, and sample stacks its
// shapes with over, later shapes hiding earlier ones. The packed pixels then go to IconResource
// with the same size, and the lengths of its results go to GroupIconResource as bytes. Nothing is
// kept between calls.
struct Rgba {
    double r, g, b, a;
};

// Source-over blending on straight alpha: each colour is weighted by its coverage and divided by
// the combined alpha. A half-transparent top over an opaque layer gives a = 1 and the plain
// average of the two colours.
Rgba over(Rgba top, Rgba under) {
    const double a = top.a + under.a * (1 - top.a);
    if (a <= 0)
        return {0, 0, 0, 0};
    auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
    return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

// Clamps the point into the square shrunk by radius and measures the distance to that nearest
// spot. With 0.03, 0.97 and 0.18, the point (0.05, 0.05) clamps to (0.21, 0.21), about 0.23 away,
// so it is outside; (0.05, 0.5) is 0.16 away and inside. hi - lo must be at least 2 * radius, as
// std::clamp needs ordered bounds.
bool inRoundedRect(double x, double y, double lo, double hi, double radius) {
    const double cx = std::clamp(x, lo + radius, hi - radius);
    const double cy = std::clamp(y, lo + radius, hi - radius);
    return x >= lo && x <= hi && y >= lo && y <= hi &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool inEllipse(double x, double y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1;
}

// The colour of one point of the icon, in the unit square.
Rgba sample(double x, double y) {
    Rgba c{0, 0, 0, 0};
    if (inRoundedRect(x, y, 0.03, 0.97, 0.18)) {
        const double t = y;
        c = {0.11 - 0.04 * t, 0.43 - 0.13 * t, 0.55 - 0.15 * t, 1};
    }
    constexpr double left = 0.22, right = 0.70, cx = (left + right) / 2, rx = (right - left) / 2;
    constexpr double top = 0.27, bottom = 0.71, ry = 0.085;
    const bool body =
        (x >= left && x <= right && y >= top && y <= bottom) || inEllipse(x, y, cx, bottom, rx, ry);
    if (body || inEllipse(x, y, cx, top, rx, ry)) {
        c = over({0.95, 0.96, 0.97, 1}, c);
        // The seams between the disks of the cylinder follow its lower rim.
        for (double seam : {0.42, 0.57}) {
            const double dx = (x - cx) / rx;
            // Keeps the square root's argument from going negative. The seam at 0.42 dips to 0.505
            // at the centre and returns to 0.42 at both sides.
            if (std::abs(dx) <= 1) {
                const double rim = seam + ry * std::sqrt(1 - dx * dx);
                if (std::abs(y - rim) < 0.022)
                    c = over({0.36, 0.62, 0.74, 1}, c);
            }
        }
        if (inEllipse(x, y, cx, top, rx * 0.82, ry * 0.62))
            c = over({0.78, 0.87, 0.92, 1}, c);
    }
    if (inEllipse(x, y, 0.74, 0.74, 0.19, 0.19)) {
        c = over({0.95, 0.55, 0.16, 1}, c);
        // A right-pointing triangle: start a run.
        const double u = x - 0.68, v = y - 0.74;
        // The half-height shrinks linearly from 0.09 at the left edge to 0 at the tip: at u = 0.07
        // it is 0.045.
        if (u >= 0 && u <= 0.14 && std::abs(v) <= 0.09 * (1 - u / 0.14))
            c = over({1, 1, 1, 1}, c);
    }
    return c;
}

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

} // namespace

std::vector<std::uint32_t> DrawIcon(int size) {
    constexpr int kSub = 4;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
    for (int py = 0; py < size; ++py)
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    const Rgba s =
                        sample((px + (sx + 0.5) / kSub) / size, (py + (sy + 0.5) / kSub) / size);
                    // Weighting by alpha keeps the black of uncovered samples from darkening the
                    // edges. With 8 of 16 samples opaque white, the sums are 8, so the colour
                    // stays 255 while alpha becomes 128.
                    r += s.r * s.a;
                    g += s.g * s.a;
                    b += s.b * s.a;
                    a += s.a;
                }
            auto channel = [&](double premultiplied) {
                return a > 0 ? static_cast<std::uint32_t>(std::lround(255 * premultiplied / a))
                             : 0u;
            };
            const auto alpha = static_cast<std::uint32_t>(std::lround(255 * a / (kSub * kSub)));
            pixels[static_cast<std::size_t>(py) * size + px] =
                (alpha << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
        }
    return pixels;
}

std::vector<std::uint8_t> IconResource(const std::vector<std::uint32_t>& argb, int size) {
    const auto n = static_cast<std::uint32_t>(size);
    // Mask rows fill whole 32-bit words: 16 pixels take 4 bytes, 48 take 8.
    const std::uint32_t maskStride = ((n + 31) / 32) * 4;
    std::vector<std::uint8_t> b;
    put32(b, 40);    // header size
    put32(b, n);     // width
    put32(b, 2 * n); // height: colour image and mask together
    put16(b, 1);     // planes
    put16(b, 32);    // bits per pixel
    put32(b, 0);     // no compression
    put32(b, n * n * 4 + maskStride * n);
    for (int i = 0; i < 4; ++i)
        put32(b, 0);
    // put32 stores the low byte first, so 0xAARRGGBB lands as blue, green, red, alpha.
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x)
            put32(b, argb[static_cast<std::size_t>(y) * size + x]);
    for (int y = size - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(maskStride, 0);
        // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1. Only fully
        // transparent pixels are masked, so partly covered ones keep their alpha.
        for (int x = 0; x < size; ++x)
            if ((argb[static_cast<std::size_t>(y) * size + x] >> 24) == 0)
                row[static_cast<std::size_t>(x) / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// bytes needs an element for each of sizes, since it is indexed without a check.
std::vector<std::uint8_t> GroupIconResource(const std::vector<int>& sizes,
                                            const std::vector<std::uint32_t>& bytes,
                                            std::uint16_t firstId) {
    std::vector<std::uint8_t> b;
    put16(b, 0);
    put16(b, 1); // icons, not cursors
    put16(b, static_cast<std::uint32_t>(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // One byte cannot hold 256, so 0 stands for it.
        b.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        b.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        b.push_back(0); // colour count: not a palette image
        b.push_back(0);
        put16(b, 1);  // planes
        put16(b, 32); // bits per pixel
        put32(b, bytes[i]);
        put16(b, static_cast<std::uint32_t>(firstId + i));
    }
    return b;
}

} // namespace resources
