// The first icon of an executable file as a Qt icon: the program's window icon and the About
// box's picture come from here.
#pragma once

#include <QIcon>
#include <QString>

namespace platform {

// Returns the first icon of the executable file at `path` (see ReadFirstIcon) with every
// image size it holds; a null QIcon when the file has none or cannot be read. Our own
// binaries carry the Corvane icon, so ExecutableIcon(QCoreApplication::applicationFilePath())
// is the application's icon. Blocks on file reads; never throws except std::bad_alloc.
// Needs a QGuiApplication for the pixmaps.
QIcon ExecutableIcon(const QString& path);

} // namespace platform
