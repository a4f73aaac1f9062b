// Builds version resources and the PE files that carry them, for the About box tests.
#include "VersionFixture.h"

#include <QFile>
#include <stdexcept>

namespace aboutbox_test {

namespace {

// Builds the test files in memory from the inside out: version blocks first, then a resource
// section around them, then the PE headers in front. Writer is a growing little-endian buffer
// whose set16 and set32 go back to fill in fields known only later. BeginBlock and EndBlock must
// be paired like brackets, with inner blocks closed before outer ones, because a block's length is
// the distance from its start to the current end. VersionResourceBytes yields the resource, PeFile
// wraps any bytes as a resource, and WriteFile puts the result on disk.
class Writer {
public:
    std::vector<std::uint8_t> bytes;

    std::size_t size() const { return bytes.size(); }
    void u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // Low half first: 0x00004550 becomes the bytes 50 45 00 00, which reads "PE" and two zeros.
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void text(const std::string& utf8) { // UTF-16LE with its 0 character
        const QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
        for (QChar c : s)
            u16(c.unicode());
        u16(0);
    }
    // Pads relative to the start of this buffer, so a version resource needs a Writer of its own
    // that starts at offset 0.
    void align4() {
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
    }
    void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
    // Overwrites and does not grow the buffer: both bytes must already have been written.
    void set16(std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<std::uint8_t>(v);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void set32(std::size_t at, std::uint32_t v) {
        set16(at, static_cast<std::uint16_t>(v));
        set16(at + 2, static_cast<std::uint16_t>(v >> 16));
    }
    void append(const std::vector<std::uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
};

// Starts a block: wLength (patched by EndBlock), wValueLength, wType, key. Returns its start.
std::size_t BeginBlock(Writer& w, std::uint16_t valueLength, std::uint16_t type,
                       const std::string& key) {
    // Aligning before the start is taken keeps this padding out of the previous sibling's length,
    // which is already patched; it counts for the parent only.
    w.align4();
    const std::size_t start = w.size();
    w.u16(0);
    w.u16(valueLength);
    w.u16(type);
    w.text(key);
    // The value or first child starts on a 4-byte boundary. For "VS_VERSION_INFO" the header and
    // key take 6 + 32 = 38 bytes, so the value starts at 40.
    w.align4();
    return start;
}

void EndBlock(Writer& w, std::size_t start) {
    // The field has 16 bits, so a block must stay below 65536 bytes for its length to be right.
    w.set16(start, static_cast<std::uint16_t>(w.size() - start));
}

void VarFileInfo(Writer& w) {
    const std::size_t var = BeginBlock(w, 0, 1, "VarFileInfo");
    const std::size_t translation = BeginBlock(w, 4, 0, "Translation");
    // The same pair that the string table's key "040604E4" spells out; the two have to agree for a
    // reader that builds the key from the translation.
    w.u16(0x0406);
    w.u16(0x04E4);
    EndBlock(w, translation);
    EndBlock(w, var);
}

} // namespace

std::vector<std::uint8_t> VersionResourceBytes(const std::vector<VersionEntry>& entries,
                                               bool varFileInfoFirst) {
    Writer w;
    // The 52 bytes are the two 4-byte values and the 44 zeros that follow.
    const std::size_t root = BeginBlock(w, 52, 0, "VS_VERSION_INFO");
    w.u32(0xFEEF04BD); // fixed file information: signature, structure version, rest zero
    w.u32(0x00010000);
    w.zeros(44);
    if (varFileInfoFirst)
        VarFileInfo(w);
    const std::size_t stringFileInfo = BeginBlock(w, 0, 1, "StringFileInfo");
    const std::size_t table = BeginBlock(w, 0, 1, "040604E4");
    for (const auto& [key, value] : entries) {
        const std::size_t entry = BeginBlock(w, 0, 1, key);
        const std::size_t valueAt = w.size();
        w.text(value);
        // Patched once the text is written, and counted in characters with the closing 0: "ab"
        // gives 3. The Translation block, being binary, gives its length in bytes instead.
        w.set16(entry + 2, static_cast<std::uint16_t>((w.size() - valueAt) / 2));
        EndBlock(w, entry);
    }
    // Closed from the inside out, so that each length takes in all the children.
    EndBlock(w, table);
    EndBlock(w, stringFileInfo);
    if (!varFileInfoFirst)
        VarFileInfo(w);
    EndBlock(w, root);
    return w.bytes;
}

std::vector<std::uint8_t> PeFile(std::uint16_t type, std::uint16_t id,
                                 const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t kPeAt = 0x40, kSectionRva = 0x1000, kSectionFile = 0x200;
    constexpr std::uint16_t kOptionalSize = 0xE0; // PE32 with 16 data directories

    // The resource section: type, id and language directories, one data entry, the data.
    Writer rsrc;
    auto directory = [&](std::uint32_t name, std::uint32_t target) {
        rsrc.zeros(12); // characteristics, time stamp, version
        rsrc.u16(0);    // named entries
        rsrc.u16(1);    // id entries
        rsrc.u32(name);
        rsrc.u32(target);
    };
    // A directory with its one entry takes 16 + 8 = 0x18 bytes, so the three start at 0, 0x18 and
    // 0x30, the data entry at 0x48 and, 16 bytes on, the data at 0x58. The high bit marks a target
    // that is another directory; the third has none, as it leads to the data entry. Changing the
    // size of any part means changing these offsets.
    directory(type, 0x80000000u | 0x18);
    directory(id, 0x80000000u | 0x30);
    directory(0x0406, 0x48);
    // Unlike the directory targets, which count from the section start, this address counts from
    // the image base.
    rsrc.u32(kSectionRva + 0x58);
    rsrc.u32(static_cast<std::uint32_t>(data.size()));
    rsrc.u32(0);
    rsrc.u32(0);
    rsrc.append(data);
    // Fills up to a multiple of 512: 100 bytes of data end at 188, and the section becomes 512
    // bytes long.
    while (rsrc.size() % 0x200 != 0)
        rsrc.bytes.push_back(0);

    Writer pe;
    pe.u16(0x5A4D); // "MZ"
    // Brings the size to 0x3C, where the offset of the PE signature belongs; the 4 bytes written
    // next end at 0x40, which is kPeAt.
    pe.zeros(0x3A);
    pe.u32(kPeAt);
    pe.u32(0x00004550); // "PE\0\0"
    pe.u16(0x014C);     // i386
    pe.u16(1);          // one section
    pe.zeros(12);
    pe.u16(kOptionalSize);
    pe.u16(0x0102); // executable, 32-bit
    const std::size_t optional = pe.size();
    pe.u16(0x010B); // PE32
    // The whole optional header is laid down as zeros, then the few fields needed are patched at
    // offsets from its start. 96 bytes of fields and 16 directories of 8 bytes make 0xE0.
    pe.zeros(kOptionalSize - 2);
    pe.set32(optional + 56, kSectionRva + static_cast<std::uint32_t>(rsrc.size())); // image size
    pe.set32(optional + 60, kSectionFile);                                          // headers
    pe.set32(optional + 92, 16);                  // data directories
    // Resources are directory number 2, hence the offset 96 + 16 = 112.
    pe.set32(optional + 96 + 2 * 8, kSectionRva); // resources: address
    pe.set32(optional + 96 + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
    // The explicit length 8 keeps the zeros, at which a plain string conversion would stop; the
    // name field is 8 bytes wide.
    for (char c : std::string(".rsrc\0\0\0", 8))
        pe.bytes.push_back(static_cast<std::uint8_t>(c));
    pe.u32(static_cast<std::uint32_t>(rsrc.size())); // virtual size
    pe.u32(kSectionRva);
    pe.u32(static_cast<std::uint32_t>(rsrc.size())); // raw size
    pe.u32(kSectionFile);
    pe.zeros(12);
    pe.u32(0x40000040); // initialised data, readable
    // The headers end at 0x160, so 0xA0 zeros bring the section to its file offset 0x200. The
    // subtraction is unsigned, so the headers must not grow past that offset.
    pe.zeros(kSectionFile - pe.size());
    pe.append(rsrc.bytes);
    return pe.bytes;
}

void WriteFile(const QString& path, const std::vector<std::uint8_t>& bytes) {
    // Opening for writing only empties a file that already exists, so a path can be used again. A
    // short write counts as a failure too.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        throw std::runtime_error("cannot write fixture " + path.toStdString());
}

} // namespace aboutbox_test
