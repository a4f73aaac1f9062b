// Finding and loading the windows' font.
#include "framework/FormFont.h"

#include "framework/WinBitmapFont.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRawFont>
#include <QStringList>

namespace framework {

namespace {

constexpr int kPixelSize = 11;
// The cell of the 8-point size at 96 dpi: 11 pixels of letter and 2 of internal leading.
constexpr int kWineCellHeight = 13;
const char* const kWineSansSerif = "/usr/share/wine/fonts/sserife.fon";

// Whether `family` draws Latin text itself at the form's size, without falling back.
bool Renders(const QString& family) {
    QFont font(family);
    font.setPixelSize(kPixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    const QRawFont raw = QRawFont::fromFont(font);
    return raw.isValid() && raw.familyName() == family && raw.supportsCharacter(u'A') &&
           raw.supportsCharacter(u'z');
}

QString ChooseFamily() {
    const QString msSansSerif = QStringLiteral("MS Sans Serif");
    // Qt's FreeType engine finds no Unicode character map in the Windows font file and would
    // draw every letter from a fallback font; the same bitmaps as BDF it can use.
    QFile file(QString::fromLatin1(kWineSansSerif));
    if (file.open(QIODevice::ReadOnly) && file.size() < (1 << 22)) {
        if (const auto bdf = WindowsFontToBdf(file.readAll(), kWineCellHeight)) {
            const int id = QFontDatabase::addApplicationFontFromData(*bdf);
            if (id >= 0 && Renders(msSansSerif))
                return msSansSerif;
            QFontDatabase::removeApplicationFont(id);
        }
    }
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kWineSansSerif));
    if (id >= 0) {
        // Should a Qt read the file itself one day. A font that draws nothing is dropped
        // again rather than left for others to pick up.
        if (QFontDatabase::applicationFontFamilies(id).contains(msSansSerif) &&
            Renders(msSansSerif))
            return msSansSerif;
        QFontDatabase::removeApplicationFont(id);
    }
    if (QFontDatabase::families().contains(QStringLiteral("Liberation Sans")))
        return QStringLiteral("Liberation Sans");
    return QStringLiteral("sans-serif");
}

// Whether a screen draws more than one device pixel per pixel of the form (QT_SCALE_FACTOR,
// QT_SCREEN_SCALE_FACTORS, a dense screen's dpi). A bitmap font has no bigger glyphs to draw
// there: Qt would draw the 1x glyphs at scaled positions, small and spread apart.
bool HighDensity() {
    return qGuiApp != nullptr && qGuiApp->devicePixelRatio() > 1.0;
}

// A scalable face with the bitmap font's metrics as near as there is one: Arial's twin.
QString ScalableFamily() {
    if (QFontDatabase::families().contains(QStringLiteral("Liberation Sans")))
        return QStringLiteral("Liberation Sans");
    return QStringLiteral("sans-serif");
}

} // namespace

QString FormFontFamily() {
    static const QString family = ChooseFamily();
    static const bool bitmap = !QFontDatabase::isSmoothlyScalable(family);
    if (bitmap && HighDensity()) {
        static const QString scalable = ScalableFamily();
        return scalable;
    }
    return family;
}

QFont FormFont() {
    QFont font(FormFontFamily());
    font.setPixelSize(kPixelSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace framework
