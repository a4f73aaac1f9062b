// The font of the program's windows: "MS Sans Serif", 11 pixels high.
#pragma once

#include <QFont>

namespace framework {

// "MS Sans Serif" at 11 pixels (8 points at 96 dpi), loaded from the bitmap font that Debian's
// fonts-wine ships (fontconfig hides it, so it is added to the application's fonts). Without
// it, or when Qt cannot draw its letters: Liberation Sans, else the desktop's sans-serif font,
// at the same pixel size. Where a screen has more device pixels than the form has pixels (a
// scale factor or dense screen, devicePixelRatio above 1), a bitmap font cannot grow with the
// window, and the scalable Liberation Sans (else sans-serif) takes its place, at the same size
// in the form's pixels.
// Needs a QGuiApplication. Loads the file on the first call only. Never throws.
QFont FormFont();

// The family FormFont() settled on, e.g. "MS Sans Serif" (Liberation Sans on a scaled screen).
QString FormFontFamily();

} // namespace framework
