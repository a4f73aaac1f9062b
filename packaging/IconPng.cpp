// corvane_iconpng: writes the Corvane icon as PNG files for the desktop's icon theme.
//
//   corvane_iconpng DIR SIZE...
//
// Writes DIR/<SIZE>x<SIZE>/apps/corvane.png for each SIZE (16 to 512 pixels), the layout of
// an icon theme such as hicolor. The icon is the one our binaries carry in their resources,
// drawn afresh at each size. Exit code 0 on success, 1 with a message on stderr otherwise.
#include "resources/IconImages.h"

#include <QDir>
#include <QImage>
#include <QSaveFile>
#include <QString>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSmallest = 16, kLargest = 512;

// Draws the icon at `size` pixels and writes it to `file`; false when it cannot be written.
bool writeIcon(int size, const QString& file) {
    const std::vector<std::uint32_t> argb = resources::DrawIcon(size);
    QImage image(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y)
        std::memcpy(image.scanLine(y), argb.data() + static_cast<std::size_t>(y) * size,
                    static_cast<std::size_t>(size) * sizeof(std::uint32_t));
    // Saved beside the target and renamed, so that a failed run leaves no half file.
    QSaveFile out(file);
    return out.open(QIODevice::WriteOnly) && image.save(&out, "PNG") && out.commit();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: corvane_iconpng DIR SIZE...\n", stderr);
        return 1;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < kSmallest || size > kLargest) {
            std::fprintf(stderr, "corvane_iconpng: bad size \"%s\" (%d to %d)\n", argv[i],
                         kSmallest, kLargest);
            return 1;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = dir + QStringLiteral("/corvane.png");
        if (!QDir().mkpath(dir) || !writeIcon(size, file)) {
            std::fprintf(stderr, "corvane_iconpng: cannot write %s\n", file.toLocal8Bit().data());
            return 1;
        }
    }
    return 0;
}
