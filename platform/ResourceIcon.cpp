// Turns the .ico bytes of an executable's first icon into a QIcon.
#include "platform/ResourceIcon.h"

#include "platform/ResourceReader.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QPixmap>

namespace platform {

QIcon ExecutableIcon(const QString& path) {
    auto ico = ReadFirstIcon(QFile::encodeName(path).toStdString());
    if (!ico)
        return {};
    // QBuffer keeps a pointer to this array, so it must outlive both the buffer and the reader.
    QByteArray bytes(reinterpret_cast<const char*>(ico->data()),
                     static_cast<qsizetype>(ico->size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QIcon icon;
    for (int i = 0, n = reader.imageCount(); i < n; ++i) {
        // The reader starts at image 0, so only later ones need a jump. A failed jump keeps the
        // sizes gathered so far.
        if (i > 0 && !reader.jumpToImage(i))
            break;
        QImage image = reader.read();
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace platform
