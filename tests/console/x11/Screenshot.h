// Screenshots of the X screen, taken by another process (xwd) and read back pixel by pixel.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace console_test {

// A screenshot of the whole X screen, as xwd writes it.
struct Screenshot {
    int width = 0, height = 0, bytesPerPixel = 0, bytesPerLine = 0;
    bool lsbFirst = true;
    std::vector<unsigned char> pixels;

    // Red, green and blue of one pixel, which must lie on the screen.
    std::array<int, 3> Rgb(int x, int y) const {
        const unsigned char* p = pixels.data() + static_cast<std::size_t>(y) * bytesPerLine +
                                 static_cast<std::size_t>(x) * bytesPerPixel;
        if (lsbFirst)
            return {p[2], p[1], p[0]};
        return {p[bytesPerPixel - 3], p[bytesPerPixel - 2], p[bytesPerPixel - 1]};
    }
};

// Reads an xwd file of a TrueColor screen (ZPixmap, 24 or 32 bits a pixel). False when the
// file is missing, short or of another kind.
bool ReadXwd(const std::string& file, Screenshot& shot);

// Runs `xwd -root` into `file` and waits for it. Safe off the GUI thread.
bool TakeScreenshot(const std::string& file);

} // namespace console_test
