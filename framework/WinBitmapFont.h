// Turns one size of a Windows bitmap font file (.fon) into BDF, a bitmap font format whose
// character map Qt's FreeType engine can use.
#pragma once

#include <QByteArray>
#include <optional>

namespace framework {

// The BDF text of the font resource in `fon` (a Windows NE font library holding FNT version 2
// or 3 resources) whose cell is `pixelHeight` pixels high, with its characters at their
// Unicode code points (the font's 8-bit codes read as code page 1252). Its family is the
// resource's face name; its PIXEL_SIZE is the cell height less the internal leading, the
// size by which Qt asks for it. nullopt when the file is not such a library, holds no such
// size, or is damaged; every offset is checked against the file. Never throws but bad_alloc.
std::optional<QByteArray> WindowsFontToBdf(const QByteArray& fon, int pixelHeight);

} // namespace framework
