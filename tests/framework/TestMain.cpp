// Runs the window-layer tests inside one application object on the offscreen platform.
#include "framework/TApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    framework::TApplication app(argc, argv);
    app.SetTitle(QStringLiteral("Corvane"));
    return RUN_ALL_TESTS();
}
