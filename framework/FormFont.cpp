// Finding and loading the windows' font.
#include "framework/FormFont.h"

#include <QFontDatabase>
#include <QStringList>

namespace framework {

namespace {

constexpr int kPixelSize = 11;
const char* const kWineSansSerif = "/usr/share/wine/fonts/sserife.fon";

QString ChooseFamily() {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kWineSansSerif));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.contains(QStringLiteral("MS Sans Serif")))
            return QStringLiteral("MS Sans Serif");
    }
    if (QFontDatabase::families().contains(QStringLiteral("Liberation Sans")))
        return QStringLiteral("Liberation Sans");
    return QStringLiteral("sans-serif");
}

} // namespace

QString FormFontFamily() {
    static const QString family = ChooseFamily();
    return family;
}

QFont FormFont() {
    QFont font(FormFontFamily());
    font.setPixelSize(kPixelSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace framework
