// The Corvane icon that our binaries carry, read back as the application's window icon.
#include "platform/ResourceIcon.h"

#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>

namespace {

TEST(ResourceIcon, OwnBinariesCarryTheCorvaneIconInTwoSizes) {
    std::vector<QString> binaries{QCoreApplication::applicationFilePath()};
#ifdef CORVANE_BINARY
    binaries.push_back(QStringLiteral(CORVANE_BINARY));
#endif
    for (const QString& binary : binaries) {
        SCOPED_TRACE(binary.toStdString());
        const QIcon icon = platform::ExecutableIcon(binary);
        ASSERT_FALSE(icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        EXPECT_TRUE(sizes.contains(QSize(32, 32)));
        EXPECT_TRUE(sizes.contains(QSize(16, 16)));
        const QImage image = icon.pixmap(QSize(32, 32)).toImage();
        // Opaque inside the tile, transparent in the corner that the rounding cuts off.
        EXPECT_EQ(qAlpha(image.pixel(16, 16)), 255);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
}

TEST(ResourceIcon, FilesWithoutIconGiveANullIcon) {
    EXPECT_TRUE(platform::ExecutableIcon(QString()).isNull());
    EXPECT_TRUE(platform::ExecutableIcon(QStringLiteral("/nonexistent/corvane")).isNull());
    EXPECT_TRUE(platform::ExecutableIcon(QStringLiteral("/proc/self/status")).isNull());
}

} // namespace

int main(int argc, char** argv) {
    // Test discovery runs this at build time too, where no display may exist.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
