// Converting a Windows bitmap font resource to BDF.
#include "framework/WinBitmapFont.h"

#include <algorithm>
#include <cstdint>

namespace framework {

namespace {

// Little-endian reads that give 0 beyond the end of the data.
std::uint32_t U8(const QByteArray& d, qsizetype at) {
    // The cast to uint8_t comes before widening: where char is signed, a byte such as 0x90 would
    // otherwise become 0xFFFFFF90 and spoil the ORs in U16 and U32.
    return at >= 0 && at < d.size() ? std::uint8_t(d[at]) : 0;
}
// A value that straddles the end keeps its low byte and reads the missing one as 0, so a caller
// that needs the whole field checks the length itself.
std::uint32_t U16(const QByteArray& d, qsizetype at) {
    return U8(d, at) | (U8(d, at + 1) << 8);
}
std::uint32_t U32(const QByteArray& d, qsizetype at) {
    return U16(d, at) | (U16(d, at + 2) << 16);
}

QByteArray Num(long long n) {
    return QByteArray::number(n);
}

// Code page 1252's 0x80..0x9F as Unicode; 0 where the code page has no character.
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// FNT header offsets.
constexpr qsizetype kVersion = 0, kType = 66, kPoints = 68, kVertRes = 70, kHorizRes = 72,
                    kAscent = 74, kInternalLeading = 76, kWeight = 83, kPixHeight = 88,
                    kFirstChar = 95, kLastChar = 96, kFace = 105;
constexpr std::uint32_t kFontResource = 0x8008;

std::optional<QByteArray> FntToBdf(const QByteArray& f) {
    const std::uint32_t version = U16(f, kVersion);
    // Data too short to hold a header reads as version 0 and is refused here.
    if ((version != 0x200 && version != 0x300) || (U16(f, kType) & 1) != 0)
        return std::nullopt; // only raster fonts of versions 2 and 3
    const int height = int(U16(f, kPixHeight));
    const int ascent = int(U16(f, kAscent));
    const int em = height - int(U16(f, kInternalLeading));
    // At least 1, as is hres below, because SWIDTH divides by their product.
    const int points = std::max(1, int(U16(f, kPoints)));
    const int vres = int(U16(f, kVertRes)), hres = std::max(1, int(U16(f, kHorizRes)));
    const int first = int(U8(f, kFirstChar)), last = int(U8(f, kLastChar));
    // An ascent within the height keeps the descent written below from going negative.
    if (height <= 0 || ascent > height || em <= 0 || last < first)
        return std::nullopt;
    const qsizetype faceAt = U32(f, kFace);
    if (faceAt <= 0 || faceAt >= f.size())
        return std::nullopt;
    // A name with no terminator in these 64 bytes, or before the end of the data, is used as far
    // as it goes.
    QByteArray family = f.mid(faceAt, 64);
    family.truncate(family.indexOf('\0') < 0 ? family.size() : family.indexOf('\0'));
    // A quote inside the name would end the quoted FAMILY_NAME value early.
    family.replace('"', "");
    if (family.isEmpty())
        return std::nullopt;
    const bool bold = U16(f, kWeight) >= 600;
    // The character table follows a header whose length depends on the version. An entry is a
    // 2-byte width and then the glyph's offset, 2 bytes in version 2 and 4 in version 3.
    const qsizetype table = version == 0x300 ? 148 : 118;
    const qsizetype entry = version == 0x300 ? 6 : 4;

    // The glyphs are converted first, because the header written after them needs their count and
    // greatest width.
    QByteArray chars;
    int count = 0, maxWidth = 1;
    for (int c = first; c <= last; ++c) {
        // Entries count from the first character: in a version 3 font starting at 32, code 65 is
        // entry 33, at 148 + 33 * 6 = 346.
        const qsizetype e = table + qsizetype(c - first) * entry;
        if (e + entry > f.size())
            return std::nullopt;
        const int width = int(U16(f, e));
        const qsizetype glyph = version == 0x300 ? qsizetype(U32(f, e + 2)) : U16(f, e + 2);
        const int columns = (width + 7) / 8;
        // This check covers every unchecked f[...] read in the row loop below. One glyph out of
        // bounds refuses the whole font.
        if (glyph < 0 || glyph + qsizetype(columns) * height > f.size())
            return std::nullopt;
        // Outside 0x80..0x9F the code equals its Unicode value. Code 0 itself is skipped along
        // with the gaps in the table.
        const char16_t code = c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : char16_t(c);
        if (code == 0)
            continue;
        maxWidth = std::max(maxWidth, width);
        // SWIDTH is in thousandths of the point size: 8 pixels at 10 points and 96 dpi give 576000
        // / 960 = 600. The last BBX number is the cell's bottom relative to the baseline: ascent
        // 13 of height 16 gives -3.
        chars += "STARTCHAR u" + QByteArray::number(int(code), 16) + "\nENCODING " + Num(code) +
                 "\nSWIDTH " + Num(width * 72000LL / (points * hres)) + " 0\nDWIDTH " + Num(width) +
                 " 0\nBBX " + Num(width) + " " + Num(height) + " 0 " + Num(ascent - height) +
                 "\nBITMAP\n";
        // Glyph bits are stored a column of 8 pixels at a time, top row first.
        for (int row = 0; row < height; ++row) {
            // BDF wants whole rows, so each row gathers one byte from every column: for a glyph 9
            // wide and 16 high, row 2 is the bytes at glyph + 2 and glyph + 18.
            QByteArray bytes;
            for (int column = 0; column < columns; ++column)
                bytes += f[glyph + qsizetype(column) * height + row];
            // A character of width 0 has no bytes, but still gets one line per row to match its
            // BBX height.
            chars += (bytes.isEmpty() ? QByteArray("00") : bytes.toHex().toUpper()) + "\n";
        }
        chars += "ENDCHAR\n";
        ++count;
    }

    const QByteArray weight = bold ? "Bold" : "Medium";
    // The number after STARTPROPERTIES must equal the number of property lines up to
    // ENDPROPERTIES; change both together.
    QByteArray bdf = "STARTFONT 2.1\nFONT -Wine-" + family + "-" + weight + "-R-Normal--" +
                     Num(em) + "-" + Num(points * 10) + "-" + Num(hres) + "-" + Num(vres) +
                     "-P-0-ISO10646-1\nSIZE " + Num(points) + " " + Num(hres) + " " + Num(vres) +
                     "\nFONTBOUNDINGBOX " + Num(maxWidth) + " " + Num(height) + " 0 " +
                     Num(ascent - height) + "\nSTARTPROPERTIES 12\nFAMILY_NAME \"" + family +
                     "\"\nWEIGHT_NAME \"" + weight + "\"\nSLANT \"R\"\nSPACING \"P\"\nPIXEL_SIZE " +
                     Num(em) + "\nPOINT_SIZE " + Num(points * 10) + "\nRESOLUTION_X " + Num(hres) +
                     "\nRESOLUTION_Y " + Num(vres) +
                     "\nCHARSET_REGISTRY \"ISO10646\"\nCHARSET_ENCODING \"1\"\n" + "FONT_ASCENT " +
                     Num(ascent) + "\nFONT_DESCENT " + Num(height - ascent) +
                     "\nENDPROPERTIES\nCHARS " + Num(count) + "\n" + chars + "ENDFONT\n";
    return bdf;
}

} // namespace

std::optional<QByteArray> WindowsFontToBdf(const QByteArray& fon, int pixelHeight) {
    if (fon.size() < 0x40 || !fon.startsWith("MZ"))
        return std::nullopt;
    // The size check above guarantees that this 4-byte field at 0x3C lies inside the file.
    const qsizetype ne = U32(fon, 0x3C);
    if (ne <= 0 || ne + 0x40 > fon.size() || fon.mid(ne, 2) != "NE")
        return std::nullopt;
    // The resource table's offset counts from the NE header, not from the start of the file.
    const qsizetype resources = ne + U16(fon, ne + 0x24);
    const std::uint32_t shift = U16(fon, resources);
    if (shift > 16)
        return std::nullopt;
    // The resource table: type records, each followed by its resources, up to type 0.
    qsizetype p = resources + 2;
    while (p + 8 <= fon.size()) {
        const std::uint32_t type = U16(fon, p);
        const std::uint32_t count = U16(fon, p + 2);
        p += 8;
        if (type == 0)
            break;
        // The step sits in the loop header so that `continue` still moves past the 12-byte record,
        // also for types that are not fonts.
        for (std::uint32_t i = 0; i < count; ++i, p += 12) {
            if (p + 12 > fon.size())
                return std::nullopt;
            if (type != kFontResource)
                continue;
            // Offsets and lengths are stored in units of 1 << shift bytes: with shift 4, a stored
            // 0x50 means 0x500.
            const qsizetype offset = qsizetype(U16(fon, p)) << shift;
            const qsizetype length = qsizetype(U16(fon, p + 2)) << shift;
            if (offset <= 0 || offset >= fon.size())
                continue;
            // A length running past the end is cut to the file. The copy makes offsets inside the
            // font count from its own start.
            const QByteArray fnt = fon.mid(offset, std::min(length, fon.size() - offset));
            // A font of the right height that FntToBdf refuses does not end the search; a later
            // one of that height may still serve.
            if (int(U16(fnt, kPixHeight)) == pixelHeight)
                if (auto bdf = FntToBdf(fnt))
                    return bdf;
        }
    }
    return std::nullopt;
}

} // namespace framework
