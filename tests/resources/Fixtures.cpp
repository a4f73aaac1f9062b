// The fixture builder: every structure laid out by hand, independently of the generator.
#include "tests/resources/Fixtures.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace fixtures {
namespace {

// Numbers go out low byte first: 0x1234 becomes 34 12. Bits above the lowest 16 are dropped.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v));
    put32(b, static_cast<std::uint32_t>(v >> 32));
}
// Overwrites bytes that must already exist, as operator[] does not check the range. This is how
// sizes and offsets are filled in once the layout is known.
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}
// Alignment is counted from the start of `b`, so it holds in the finished file only if `b` itself
// is placed on such a boundary.
void padTo(Bytes& b, std::size_t alignment) {
    while (b.size() % alignment != 0)
        b.push_back(0);
}

} // namespace

Bytes Utf16z(const std::u16string& text) {
    Bytes b;
    for (char16_t c : text)
        put16(b, c);
    put16(b, 0);
    return b;
}

// The six header bytes are reserved first and filled in last, when the size is known. For key "A"
// and value "1" the key ends at 10, padding brings it to 12, and the value ends at 16.
Bytes Serialize(const Block& block) {
    Bytes b(6, 0);
    const Bytes key = Utf16z(block.key);
    b.insert(b.end(), key.begin(), key.end());
    padTo(b, 4);
    b.insert(b.end(), block.value.begin(), block.value.end());
    for (const Block& child : block.children) {
        // This padding counts in the parent's length but not in that of the child before it: the
        // entry CompanyName=Acme stores 42, and the next one starts 44 bytes after it. It also
        // keeps the child's own padding right, which was measured from the child's start.
        padTo(b, 4);
        const Bytes c = Serialize(child);
        b.insert(b.end(), c.begin(), c.end());
    }
    // An override changes just the stored number, not the bytes, so a test can build a block whose
    // length is untrue.
    set16(b, 0, block.length.value_or(static_cast<std::uint16_t>(b.size())));
    set16(b, 2, block.valueLength);
    set16(b, 4, block.type);
    return b;
}

// The value length of text counts UTF-16 units with the closing 0, not bytes: "Acme" gives 5,
// though its value takes 10 bytes.
Block StringEntry(const std::u16string& key, const std::u16string& value) {
    return Block{key, 1, Utf16z(value), static_cast<std::uint16_t>(value.size() + 1), {}, {}};
}

Block StringTable(std::vector<Block> entries, const std::u16string& key) {
    return Block{key, 1, {}, 0, std::move(entries), {}};
}

Block StringFileInfo(std::vector<Block> tables) {
    return Block{u"StringFileInfo", 1, {}, 0, std::move(tables), {}};
}

// The value is binary (type 0), so its length is in bytes: two 16-bit words make 4. They are the
// same numbers as in the default string table key, 040604E4.
Block VarFileInfo() {
    Bytes translation;
    put16(translation, 0x0406);
    put16(translation, 0x04E4);
    Block var{u"Translation", 0, translation, 4, {}, {}};
    return Block{u"VarFileInfo", 1, {}, 0, {var}, {}};
}

Block Root(std::vector<Block> children, bool fixedInfo) {
    Bytes fixed;
    if (fixedInfo) {
        put32(fixed, 0xFEEF04BD);
        put32(fixed, 0x00010000);
        put32(fixed, 0x00020003); // 2.3.4.5
        put32(fixed, 0x00040005);
        put32(fixed, 0x00020003);
        put32(fixed, 0x00040005);
        // Seven zero fields after the six above bring the value to 13 * 4 = 52 bytes.
        for (int i = 0; i < 7; ++i)
            put32(fixed, 0);
    }
    const auto size = static_cast<std::uint16_t>(fixed.size());
    return Block{u"VS_VERSION_INFO", 0, fixed, size, std::move(children), {}};
}

Bytes Version(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    std::vector<Block> strings;
    for (const auto& [key, value] : entries)
        strings.push_back(StringEntry(key, value));
    return Serialize(Root({StringFileInfo({StringTable(strings)}), VarFileInfo()}));
}

// All offsets are worked out before anything is written. The order is the root table, a table per
// type, a table per type and id, a 16-byte entry per resource, then the data. With a single
// resource these start at 0, 24, 48, 72 and 88.
Bytes Directory(const std::vector<Resource>& resources, std::uint32_t base) {
    // type -> id -> indexes into `resources`, in the order given
    std::vector<std::uint16_t> types;
    std::map<std::uint16_t, std::vector<std::uint16_t>> ids;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::size_t>> leaves;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        // This test must come before ids[r.type] below, because that access creates the key. The
        // maps sort by number, so the given order survives only in the vectors.
        if (!ids.count(r.type))
            types.push_back(r.type);
        auto& list = ids[r.type];
        if (!leaves.count({r.type, r.id}))
            list.push_back(r.id);
        leaves[{r.type, r.id}].push_back(i);
    }
    // A table is a 16-byte header and 8 bytes per entry, so two entries take 32.
    auto table = [](std::size_t n) { return 16 + 8 * n; };
    std::size_t at = table(types.size());
    std::map<std::uint16_t, std::size_t> typeAt;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> idAt;
    std::vector<std::size_t> entryAt(resources.size());
    for (auto t : types) {
        typeAt[t] = at;
        at += table(ids[t].size());
    }
    for (auto t : types)
        for (auto id : ids[t]) {
            idAt[{t, id}] = at;
            at += table(leaves[{t, id}].size());
        }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        entryAt[i] = at;
        at += 16;
    }
    Bytes b(at, 0);
    // Offset 14 of a table header counts the entries with numeric ids. The count of named entries
    // just before it stays 0.
    set16(b, 14, static_cast<std::uint32_t>(types.size()));
    for (std::size_t ti = 0; ti < types.size(); ++ti) {
        const auto t = types[ti];
        set32(b, 16 + 8 * ti, t);
        // The top bit marks an offset that leads to another table; the language entries below
        // store theirs without it. Both kinds count from the start of the directory.
        set32(b, 16 + 8 * ti + 4, 0x80000000u | static_cast<std::uint32_t>(typeAt[t]));
        set16(b, typeAt[t] + 14, static_cast<std::uint32_t>(ids[t].size()));
        for (std::size_t ii = 0; ii < ids[t].size(); ++ii) {
            const auto id = ids[t][ii];
            const std::size_t e = typeAt[t] + 16 + 8 * ii;
            set32(b, e, id);
            set32(b, e + 4, 0x80000000u | static_cast<std::uint32_t>(idAt[{t, id}]));
            const auto& langs = leaves[{t, id}];
            set16(b, idAt[{t, id}] + 14, static_cast<std::uint32_t>(langs.size()));
            for (std::size_t li = 0; li < langs.size(); ++li) {
                const std::size_t f = idAt[{t, id}] + 16 + 8 * li;
                set32(b, f, resources[langs[li]].language);
                set32(b, f + 4, static_cast<std::uint32_t>(entryAt[langs[li]]));
            }
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // Padding has to come before the address is taken, or the address would point at the
        // filler. Unlike the table offsets, it includes `base`.
        padTo(b, 4);
        set32(b, entryAt[i], base + static_cast<std::uint32_t>(b.size()));
        set32(b, entryAt[i] + 4, static_cast<std::uint32_t>(resources[i].data.size()));
        b.insert(b.end(), resources[i].data.begin(), resources[i].data.end());
    }
    return b;
}

const char* Name(Format format) {
    switch (format) {
    case Format::Pe32:
        return "PE32";
    case Format::Pe64:
        return "PE32+";
    case Format::Elf32:
        return "ELF32";
    case Format::Elf64:
        return "ELF64";
    }
    return "?";
}

namespace {

Bytes pe(bool is64, const std::vector<Resource>& resources) {
    constexpr std::uint32_t kTextRva = 0x1000, kTextFile = 0x200;
    constexpr std::uint32_t kRsrcRva = 0x3000, kRsrcFile = 0x400;
    const Bytes rsrc = Directory(resources, kRsrcRva);
    // Rounded up to a multiple of 0x200, for example 0x250 to 0x400.
    const std::uint32_t rawSize = static_cast<std::uint32_t>((rsrc.size() + 0x1FF) & ~0x1FFu);

    Bytes b(0x40, 0);
    b[0] = 'M';
    b[1] = 'Z';
    set32(b, 0x3C, 0x40);
    put32(b, 0x00004550); // "PE\0\0"
    // Sixteen directory entries of 8 bytes follow 112 or 96 bytes of other fields, which gives 240
    // or 224.
    const std::uint16_t optionalSize = is64 ? 240 : 224;
    put16(b, is64 ? 0x8664 : 0x14C);
    put16(b, 2); // sections
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put16(b, optionalSize);
    put16(b, is64 ? 0x22 : 0x102);
    const std::size_t optional = b.size();
    b.resize(optional + optionalSize, 0);
    set16(b, optional, is64 ? 0x20B : 0x10B);
    const std::size_t dirs = optional + (is64 ? 112 : 96);
    set32(b, dirs - 4, 16); // NumberOfRvaAndSizes
    // Each directory entry is an address and a size; the resource directory is entry 2, hence 2 *
    // 8 = 16.
    set32(b, dirs + 16, kRsrcRva);
    set32(b, dirs + 20, static_cast<std::uint32_t>(rsrc.size()));
    // Appends one 40-byte section header: the name filled up with zeros to 8 bytes, four numbers,
    // and 16 zero bytes.
    auto section = [&](const char* name, std::uint32_t vsize, std::uint32_t rva, std::uint32_t raw,
                       std::uint32_t file) {
        Bytes s(8, 0);
        for (int i = 0; name[i] && i < 8; ++i)
            s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(name[i]);
        b.insert(b.end(), s.begin(), s.end());
        put32(b, vsize);
        put32(b, rva);
        put32(b, raw);
        put32(b, file);
        for (int i = 0; i < 4; ++i)
            put32(b, 0);
    };
    section(".text", 0x10, kTextRva, 0x200, kTextFile);
    section(".rsrc", static_cast<std::uint32_t>(rsrc.size()), kRsrcRva, rawSize, kRsrcFile);
    // The headers end at byte 408 at most, below 0x200, so this only grows the buffer. Headers
    // that went beyond 0x200 would be cut off here.
    b.resize(kTextFile, 0);
    b.resize(kRsrcFile, 0xCC);
    b.insert(b.end(), rsrc.begin(), rsrc.end());
    b.resize(kRsrcFile + rawSize, 0);
    return b;
}

Bytes elf(bool is64, const std::vector<Resource>& resources, const std::string& sectionName) {
    const std::size_t headerSize = is64 ? 64 : 52;
    Bytes b(headerSize, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1),
                                  1,    1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    const std::size_t text = b.size();
    b.insert(b.end(), 16, 0x90);
    padTo(b, 8);
    const std::size_t rsrc = b.size();
    // With base 0, the data addresses count from the start of the section.
    const Bytes dir = Directory(resources, 0);
    b.insert(b.end(), dir.begin(), dir.end());
    const std::size_t strtab = b.size();
    // The explicit lengths keep the embedded 0 characters, at the first of which a plain literal
    // would end. The 0 that opens the last piece also closes the section's name.
    std::string names =
        std::string("\0.text\0", 7) + sectionName + std::string("\0.shstrtab\0", 11);
    b.insert(b.end(), names.begin(), names.end());
    padTo(b, 8);
    const std::size_t shoff = b.size();

    struct Sh {
        std::uint32_t name, type;
        std::uint64_t flags, offset, size;
    };
    // Offsets into `names`: ".text" is at 1 and the section's name at 7. With ".rsrc", five
    // characters long, ".shstrtab" is at 7 + 5 + 1 = 13.
    const std::uint32_t rsrcName = 7,
                        strName = 7 + static_cast<std::uint32_t>(sectionName.size()) + 1;
    // The empty entry has to come first, and the string table has to stay at index 3, which the
    // ELF header refers to below.
    const Sh sections[] = {{0, 0, 0, 0, 0},
                           {1, 1, 6, text, 16},
                           {rsrcName, 1, 2, rsrc, dir.size()},
                           {strName, 3, 0, strtab, names.size()}};
    for (const Sh& s : sections) {
        put32(b, s.name);
        put32(b, s.type);
        // The fields add up to 64 bytes here and 40 in the 32-bit branch; the ELF header repeats
        // these sizes and has to agree with them.
        if (is64) {
            put64(b, s.flags);
            put64(b, 0); // addr
            put64(b, s.offset);
            put64(b, s.size);
            put32(b, 0);
            put32(b, 0);
            put64(b, 1);
            put64(b, 0);
        } else {
            put32(b, static_cast<std::uint32_t>(s.flags));
            put32(b, 0);
            put32(b, static_cast<std::uint32_t>(s.offset));
            put32(b, static_cast<std::uint32_t>(s.size));
            put32(b, 0);
            put32(b, 0);
            put32(b, 1);
            put32(b, 0);
        }
    }
    set16(b, 16, 2);             // e_type: executable
    set16(b, 18, is64 ? 62 : 3); // e_machine
    set32(b, 20, 1);             // e_version
    if (is64) {
        set32(b, 0x28, static_cast<std::uint32_t>(shoff));
        set16(b, 0x34, 64);
        set16(b, 0x3A, 64);
        set16(b, 0x3C, 4);
        set16(b, 0x3E, 3);
    } else {
        set32(b, 0x20, static_cast<std::uint32_t>(shoff));
        set16(b, 0x28, 52);
        set16(b, 0x2E, 40);
        set16(b, 0x30, 4);
        set16(b, 0x32, 3);
    }
    return b;
}

} // namespace

// For PE the section name is ignored, as pe() writes ".rsrc" in any case.
Bytes Executable(Format format, const std::vector<Resource>& resources,
                 const std::string& section) {
    switch (format) {
    case Format::Pe32:
        return pe(false, resources);
    case Format::Pe64:
        return pe(true, resources);
    case Format::Elf32:
        return elf(false, resources, section);
    case Format::Elf64:
        return elf(true, resources, section);
    }
    throw std::logic_error("unknown format");
}

std::string Write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const auto file = dir.path() / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // `out` is still open when the file is copied below, so the bytes must be flushed first. The
    // test also catches a failed open or write.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
    // Seeds for the fuzz target can be taken from here.
    if (const char* keep = std::getenv("CORVANE_KEEP_FIXTURES"))
        std::filesystem::copy_file(file, std::filesystem::path(keep) / name,
                                   std::filesystem::copy_options::overwrite_existing);
    return file.string();
}

} // namespace fixtures
