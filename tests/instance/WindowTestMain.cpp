// Runs the answering-side tests inside one application object on the offscreen platform, on a
// private desktop and with empty data and configuration directories, so that the main window
// finds no server configuration and lists nothing.
#include "framework/TApplication.h"
#include "tests/desktop/TestDesktop.h"

#include <filesystem>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    testutil::TestDesktop desktop;
    const auto data = desktop.runtimeDir() / "data";
    const auto config = desktop.runtimeDir() / "config";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(config);
    qputenv("XDG_DATA_HOME", data.c_str());
    qputenv("XDG_CONFIG_HOME", config.c_str());
    framework::TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Corvane"));
    return RUN_ALL_TESTS();
}
