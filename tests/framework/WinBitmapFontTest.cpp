// Converting the Windows bitmap font to BDF: the real file, and damaged copies of it.
#include "framework/WinBitmapFont.h"

#include "framework/FormFont.h"

#include <QFile>
#include <QFontMetrics>
#include <gtest/gtest.h>

namespace {

QByteArray WineSansSerif() {
    QFile file(QStringLiteral("/usr/share/wine/fonts/sserife.fon"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(WinBitmapFont, ConvertsWineSansSerifAndFormsUseIt) {
    const QByteArray fon = WineSansSerif();
    if (fon.isEmpty())
        GTEST_SKIP() << "fonts-wine is not installed";
    const auto bdf = framework::WindowsFontToBdf(fon, 13);
    ASSERT_TRUE(bdf.has_value());
    EXPECT_TRUE(bdf->contains("FAMILY_NAME \"MS Sans Serif\""));
    EXPECT_TRUE(bdf->contains("PIXEL_SIZE 11\n"));
    EXPECT_TRUE(bdf->contains("ENCODING 8364\n")); // the euro sign, 0x80 in code page 1252
    EXPECT_FALSE(framework::WindowsFontToBdf(fon, 7).has_value()); // no such size

    // The windows' font is then the real one, with its own widths.
    ASSERT_EQ(framework::FormFontFamily(), QStringLiteral("MS Sans Serif"));
    const QFontMetrics metrics(framework::FormFont());
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("Alias")), 22);
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("Table packed")), 66);
}

TEST(WinBitmapFont, DamagedFilesGiveNothing) {
    const QByteArray fon = WineSansSerif();
    if (fon.isEmpty())
        GTEST_SKIP() << "fonts-wine is not installed";
    EXPECT_FALSE(framework::WindowsFontToBdf({}, 13).has_value());
    EXPECT_FALSE(framework::WindowsFontToBdf("MZ", 13).has_value());
    // Cut anywhere, or with bytes overwritten, it never reads past the end.
    for (qsizetype cut = 0; cut < fon.size(); cut += 97)
        (void)framework::WindowsFontToBdf(fon.left(cut), 13);
    for (qsizetype at = 0; at < 2048 && at < fon.size(); ++at) {
        QByteArray damaged = fon;
        damaged[at] = char(0xFF);
        (void)framework::WindowsFontToBdf(damaged, 13);
    }
    QByteArray notNe = fon;
    notNe[0x3C] = 0x10;
    EXPECT_FALSE(framework::WindowsFontToBdf(notNe, 13).has_value());
}

} // namespace
