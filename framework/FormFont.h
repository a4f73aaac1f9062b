// The font of the program's windows: "MS Sans Serif", 11 pixels high.
#pragma once

#include <QFont>

namespace framework {

// "MS Sans Serif" at 11 pixels (8 points at 96 dpi), loaded from the bitmap font that Debian's
// fonts-wine ships (fontconfig hides it, so it is added to the application's fonts). Without
// it, or when Qt cannot draw its letters: Liberation Sans, else the desktop's sans-serif font,
// at the same pixel size.
// Needs a QGuiApplication. Loads the file on the first call only. Never throws.
QFont FormFont();

// The family FormFont() settled on, e.g. "MS Sans Serif".
QString FormFontFamily();

} // namespace framework
