// On a real X display: the bars reach the screen during a run, although the run keeps the
// event loop from running. Another process (xwd) takes the screenshot in the middle of the run.
#include "ffserver/DemoAlias.h"
#include "ffserver/ServerConfig.h"
#include "framework/TApplication.h"
#include "tests/console/ConsoleFixture.h"

#include <QTest>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace console_test {
namespace {

// A screenshot of the whole X screen, as xwd writes it.
struct Screenshot {
    int width = 0, height = 0, bytesPerPixel = 0, bytesPerLine = 0;
    bool lsbFirst = true;
    std::vector<unsigned char> pixels;

    // Red, green and blue of one pixel.
    std::array<int, 3> Rgb(int x, int y) const {
        const unsigned char* p = pixels.data() + static_cast<std::size_t>(y) * bytesPerLine +
                                 static_cast<std::size_t>(x) * bytesPerPixel;
        if (lsbFirst)
            return {p[2], p[1], p[0]};
        return {p[bytesPerPixel - 3], p[bytesPerPixel - 2], p[bytesPerPixel - 1]};
    }
};

std::uint32_t BigEndian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

// Reads an xwd file of a TrueColor screen (ZPixmap, 24 or 32 bits a pixel).
bool ReadXwd(const std::string& file, Screenshot& shot) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
    if (d.size() < 100)
        return false;
    auto field = [&](int i) { return BigEndian(d.data() + 4 * i); };
    const std::size_t headerSize = field(0);
    shot.width = static_cast<int>(field(4));
    shot.height = static_cast<int>(field(5));
    shot.lsbFirst = field(7) == 0;
    shot.bytesPerPixel = static_cast<int>(field(11)) / 8;
    shot.bytesPerLine = static_cast<int>(field(12));
    const std::size_t offset = headerSize + field(19) * 12;
    const std::size_t size = static_cast<std::size_t>(shot.bytesPerLine) * shot.height;
    if (shot.bytesPerPixel < 3 || d.size() < offset + size)
        return false;
    shot.pixels.assign(d.begin() + static_cast<long>(offset),
                       d.begin() + static_cast<long>(offset + size));
    return true;
}

// Runs `xwd -root` into `file` and waits for it. Safe off the GUI thread.
bool TakeScreenshot(const std::string& file) {
    std::vector<std::string> args = {"xwd", "-root", "-silent", "-out", file};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xwd", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The share of a bar's middle row drawn in the bar's fill colour (blue-ish highlight).
double FilledShare(const Screenshot& shot, const QRect& bar) {
    const int y = bar.center().y();
    int filled = 0, inside = 0;
    for (int x = bar.left() + 2; x <= bar.right() - 2; ++x, ++inside) {
        const auto [r, g, b] = shot.Rgb(x, y);
        if (b > r + 40)
            ++filled;
    }
    return inside > 0 ? double(filled) / inside : 0;
}

class RepaintDuringRun : public WindowTest {};

TEST_F(RepaintDuringRun, BarsReachScreenWhileRunBlocksLoop) {
    if (qgetenv("DISPLAY").isEmpty() || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real X display (run under scripts/with-xvfb.sh)";

    // Tables big enough that the run lasts well beyond one screenshot.
    const std::filesystem::path big = data_->Root() / "big";
    ffserver::DemoOptions options;
    options.tables = 4;
    options.rows = 60000;
    ffserver::writeDemoAlias(big, options);
    ffserver::ServerConfig config;
    config.aliases = {{"Big", big}};
    ffserver::saveServerConfig(config, data_->Root() / "big.conf");
    Configure(EmbeddedConfig(data_->Root() / "big.conf"));

    TFrmPXMain& w = MakeWindow();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Choose(w.ComboBoxAlias, "Big");
    QTest::qWait(200);
    const QRect aliasBar(w.ProgressGaugeAlias->mapToGlobal(QPoint(0, 0)),
                         w.ProgressGaugeAlias->size());
    const QRect tableBar(w.ProgressGaugeTable->mapToGlobal(QPoint(0, 0)),
                         w.ProgressGaugeTable->size());

    // The screenshot is taken once the alias bar has stepped, while the run still runs.
    std::atomic<bool> stepped{false}, runDone{false}, tookShot{false}, shotInRun{false};
    QObject::connect(w.ProgressGaugeAlias, &QProgressBar::valueChanged, [&](int v) {
        if (v >= 1 && v < w.ProgressGaugeAlias->Max())
            stepped = true;
    });
    const std::string file = (data_->Root() / "during.xwd").string();
    std::thread photographer([&] {
        while (!stepped && !runDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runDone)
            return;
        // Let the stepped bar's repaint reach the X server.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        tookShot = TakeScreenshot(file);
        shotInRun = !runDone;
    });
    w.BitBtnReIndexAlias->click();
    runDone = true;
    photographer.join();
    EXPECT_TRUE(shown_.empty());

    ASSERT_TRUE(tookShot) << "xwd failed or the run ended before its first table was done";
    ASSERT_TRUE(shotInRun) << "the run ended before the screenshot was taken; make it longer";
    Screenshot shot;
    ASSERT_TRUE(ReadXwd(file, shot));
    const double alias = FilledShare(shot, aliasBar);
    // At least one of four tables done, not all: the bar shows it part-filled.
    EXPECT_GT(alias, 0.15);
    EXPECT_LT(alias, 0.95);
    // And the state at the end, for comparison, is a full bar.
    QTest::qWait(200);
    ASSERT_TRUE(TakeScreenshot(file));
    ASSERT_TRUE(ReadXwd(file, shot));
    EXPECT_GT(FilledShare(shot, aliasBar), 0.95);
    EXPECT_GT(FilledShare(shot, tableBar), 0.95);
}

} // namespace
} // namespace console_test
