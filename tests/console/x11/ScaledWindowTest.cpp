// On a real X display: the window and its captions grow together with the screen's scale, from
// QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS or the screen's Xft.dpi, and stay as they were at 1x.
// Each case is a corvane of its own (a scale is read when the program starts), photographed by
// xwd; the caption "Table packed" is measured against the 1x one.
#include "tests/console/x11/Screenshot.h"
#include "tests/console/x11/XTestInput.h"
#include "tests/desktop/ChildProcess.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace console_test {
namespace {

// The ink of a caption: its dark pixels, and the box around them.
struct Ink {
    int pixels = 0;
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int Width() const { return right - left + 1; }
    int Height() const { return bottom - top + 1; }
};

Ink InkIn(const Screenshot& shot, int x0, int y0, int width, int height) {
    Ink ink;
    for (int y = std::max(0, y0); y < std::min(shot.height, y0 + height); ++y)
        for (int x = std::max(0, x0); x < std::min(shot.width, x0 + width); ++x) {
            const auto [r, g, b] = shot.Rgb(x, y);
            if (r * 299 + g * 587 + b * 114 >= 100 * 1000)
                continue;
            ++ink.pixels;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    return ink;
}

struct Measured {
    std::array<int, 4> window{};
    Ink caption;
};

// Starts corvane with `env`, waits until its window shows the caption "Table packed", and
// measures window and caption. `scale` places the caption: the label sits at (6, 120) of the
// client area, 66 x 13, inside a 3-pixel border, left of the bars' column at 76.
std::optional<Measured> Photograph(const std::map<std::string, std::string>& env, double scale,
                                   const std::string& shotFile, std::string& why) {
    XTestInput x;
    if (!x.Connected()) {
        why = "no X connection";
        return std::nullopt;
    }
    QTemporaryDir home;
    testutil::ChildProcess::Options options;
    options.env = env;
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.env["XDG_RUNTIME_DIR"] = home.path().toStdString();
    options.env["XDG_CONFIG_HOME"] = (home.path() + "/config").toStdString();
    options.env["XDG_DATA_HOME"] = (home.path() + "/data").toStdString();
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
                             "QT_ENABLE_HIGHDPI_SCALING", "QT_USE_PHYSICAL_DPI"})
        if (!env.count(name))
            options.unset.push_back(name);
    testutil::ChildProcess corvane(CORVANE_BINARY, {}, options);

    // Until the window is up and drawn, or 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto window = x.FindWindow("Corvane");
        if (!window) {
            x.WaitForTopLevelChange(1s);
            continue;
        }
        const auto geometry = x.Geometry(*window);
        Screenshot shot;
        if (!geometry || !TakeScreenshot(shotFile) || !ReadXwd(shotFile, shot))
            continue;
        const auto [wx, wy, ww, wh] = *geometry;
        const auto at = [&](double logical) {
            return static_cast<int>(std::floor(logical * scale));
        };
        const Ink caption = InkIn(shot, wx + at(3), wy + at(3 + 120) - 1, at(73), at(13) + 3);
        if (caption.pixels > 0)
            return Measured{*geometry, caption};
    }
    why = "the window did not show its captions within 30 s";
    return std::nullopt;
}

TEST(ScaledWindow, WindowAndCaptionsGrowTogetherWithTheScreensScale) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        const char* resources; // the screen's X resources while the case runs
        double scale;
    } cases[] = {
        {"1x", {}, "", 1},
        {"QT_SCALE_FACTOR=1.5", {{"QT_SCALE_FACTOR", "1.5"}}, "", 1.5},
        {"QT_SCALE_FACTOR=2", {{"QT_SCALE_FACTOR", "2"}}, "", 2},
        {"QT_SCREEN_SCALE_FACTORS=2", {{"QT_SCREEN_SCALE_FACTORS", "2"}}, "", 2},
        {"Xft.dpi 192", {}, "Xft.dpi:\t192\n", 2},
    };
    QTemporaryDir shots;
    XTestInput x;
    ASSERT_TRUE(x.Connected());
    std::optional<Measured> at1x;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x.SetResources(c.resources);
        std::string why;
        const std::string file = (shots.path() + "/" + c.name + ".xwd").toStdString();
        const auto measured = Photograph(c.env, c.scale, file, why);
        x.SetResources("");
        ASSERT_TRUE(measured.has_value()) << why;
        if (!at1x)
            at1x = measured;
        const double s = c.scale;
        // The window: the 385 x 177 client area and its border, scaled.
        EXPECT_NEAR(measured->window[2], 391 * s, 1.0);
        EXPECT_NEAR(measured->window[3], 183 * s, 1.0);
        // The caption grows with it: as tall and as wide, in proportion, and with as much ink
        // (a bitmap font drawn at its 1x size with scaled spacing has the 1x height and ink).
        const Ink& one = at1x->caption;
        const Ink& ink = measured->caption;
        EXPECT_GE(ink.Height(), 0.8 * s * one.Height()) << ink.Height() << " vs " << one.Height();
        EXPECT_LE(ink.Height(), 1.3 * s * one.Height()) << ink.Height() << " vs " << one.Height();
        EXPECT_GE(ink.Width(), 0.8 * s * one.Width()) << ink.Width() << " vs " << one.Width();
        EXPECT_LE(ink.Width(), 1.2 * s * one.Width()) << ink.Width() << " vs " << one.Width();
        EXPECT_GE(ink.pixels, 0.5 * s * s * one.pixels) << ink.pixels << " vs " << one.pixels;
        EXPECT_LE(ink.pixels, 1.6 * s * s * one.pixels) << ink.pixels << " vs " << one.pixels;
    }
}

} // namespace
} // namespace console_test
