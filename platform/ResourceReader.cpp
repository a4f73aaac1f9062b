// Finds the PE resource directory of a PE or ELF file and reads resources from it, every read
// held to the file and to the region it belongs to.
#include "platform/ResourceReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Bounded random access to the bytes of a file or of a buffer.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with n bytes from `offset`; false when any of them lies past the end.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset)
            return false;
        if (n != 0)
            std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class FileSource final : public Source {
public:
    explicit FileSource(const std::string& path) {
        // O_NONBLOCK keeps a FIFO from hanging the open; only regular files are read.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileSource() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override {
        if (offset > size_ || n > size_ - offset)
            return false;
        auto* dst = static_cast<char*>(out);
        while (n > 0) {
            ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false; // the file shrank under us, or a read error
            dst += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// A stretch of the file that the resource directory's addresses (RVAs) map onto.
struct Region {
    std::uint64_t address;
    std::uint64_t size;
    std::uint64_t fileOffset;
};

// The resource directory of one file: where its root is, and how addresses reach the file.
class Directory {
public:
    Directory(const Source& src, std::vector<Region> regions, std::uint32_t root)
        : src_(src), regions_(std::move(regions)), root_(root) {}

    // Reads n bytes at address `address`, all of them inside one region and inside the file.
    bool readAt(std::uint64_t address, void* out, std::size_t n) const {
        for (const Region& r : regions_) {
            if (address >= r.address && address - r.address <= r.size &&
                n <= r.size - (address - r.address))
                return src_.read(r.fileOffset + (address - r.address), out, n);
        }
        return false;
    }

    std::optional<std::vector<std::uint8_t>> readBytes(std::uint64_t address,
                                                       std::uint64_t n) const {
        // The region check below bounds n by the file's size before anything is allocated.
        for (const Region& r : regions_) {
            if (address >= r.address && address - r.address <= r.size &&
                n <= r.size - (address - r.address) && r.fileOffset <= src_.size() &&
                n <= src_.size() - r.fileOffset) {
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
                if (!src_.read(r.fileOffset + (address - r.address), bytes.data(), bytes.size()))
                    return std::nullopt;
                return bytes;
            }
        }
        return std::nullopt;
    }

    // Looks in the directory table at `offset` (from the root) for the entry with the number
    // `id`, or takes its first entry when `id` is empty. Returns the entry's OffsetToData.
    std::optional<std::uint32_t> entry(std::uint32_t offset,
                                       std::optional<std::uint16_t> id) const {
        std::array<std::uint8_t, 16> head{};
        if (!readAt(std::uint64_t{root_} + offset, head.data(), head.size()))
            return std::nullopt;
        const std::size_t count = std::size_t{le16(&head[12])} + le16(&head[14]);
        if (count == 0)
            return std::nullopt;
        std::vector<std::uint8_t> table(count * 8);
        if (!readAt(std::uint64_t{root_} + offset + 16, table.data(), table.size()))
            return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t name = le32(&table[i * 8]);
            const std::uint32_t data = le32(&table[i * 8 + 4]);
            if (!id)
                return data;
            // Named entries have the high bit set; a number sits in the low 16 bits.
            if ((name & 0x80000000u) == 0 && name == *id)
                return data;
        }
        return std::nullopt;
    }

    // Walks type -> name -> first language and returns the data of the leaf found.
    std::optional<std::vector<std::uint8_t>> find(std::uint16_t type,
                                                  std::optional<std::uint16_t> id) const {
        constexpr std::uint32_t kSubdirectory = 0x80000000u;
        auto names = entry(0, type);
        if (!names || (*names & kSubdirectory) == 0)
            return std::nullopt;
        auto languages = entry(*names & ~kSubdirectory, id);
        if (!languages || (*languages & kSubdirectory) == 0)
            return std::nullopt;
        auto leaf = entry(*languages & ~kSubdirectory, std::nullopt);
        if (!leaf || (*leaf & kSubdirectory) != 0)
            return std::nullopt;
        std::array<std::uint8_t, 16> data{};
        if (!readAt(std::uint64_t{root_} + *leaf, data.data(), data.size()))
            return std::nullopt;
        return readBytes(le32(&data[0]), le32(&data[4]));
    }

private:
    const Source& src_;
    std::vector<Region> regions_;
    std::uint32_t root_;
};

std::optional<Directory> openPe(const Source& src) {
    std::array<std::uint8_t, 64> dos{};
    if (!src.read(0, dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z')
        return std::nullopt;
    const std::uint64_t pe = le32(&dos[0x3C]);
    std::array<std::uint8_t, 24> coff{};
    if (!src.read(pe, coff.data(), coff.size()) || std::memcmp(coff.data(), "PE\0\0", 4) != 0)
        return std::nullopt;
    const std::uint16_t sections = le16(&coff[6]);
    const std::uint16_t optionalSize = le16(&coff[20]);
    const std::uint64_t optional = pe + 24;

    std::vector<std::uint8_t> opt(optionalSize);
    if (optionalSize < 2 || !src.read(optional, opt.data(), opt.size()))
        return std::nullopt;
    std::size_t countAt = 0;
    switch (le16(opt.data())) {
    case 0x10B:
        countAt = 92;
        break; // PE32
    case 0x20B:
        countAt = 108;
        break; // PE32+
    default:
        return std::nullopt;
    }
    const std::size_t resourceAt = countAt + 4 + 2 * 8; // data directory 2: resources
    if (opt.size() < resourceAt + 8 || le32(&opt[countAt]) < 3)
        return std::nullopt;
    const std::uint32_t root = le32(&opt[resourceAt]);
    if (root == 0)
        return std::nullopt;

    if (std::uint64_t{sections} * 40 > src.size())
        return std::nullopt;
    std::vector<std::uint8_t> table(std::size_t{sections} * 40);
    if (!src.read(optional + optionalSize, table.data(), table.size()))
        return std::nullopt;
    std::vector<Region> regions;
    for (std::size_t i = 0; i < sections; ++i) {
        const std::uint8_t* s = &table[i * 40];
        const std::uint32_t virtualSize = le32(s + 8);
        const std::uint32_t rawSize = le32(s + 16);
        // Only the part backed by the file is read; the loader's zero fill is never needed
        // by a well-formed resource directory.
        const std::uint32_t size = virtualSize != 0 ? std::min(virtualSize, rawSize) : rawSize;
        regions.push_back({le32(s + 12), size, le32(s + 20)});
    }
    return Directory(src, std::move(regions), root);
}

std::optional<Directory> openElf(const Source& src) {
    std::array<std::uint8_t, 64> h{};
    const std::uint64_t have = std::min<std::uint64_t>(src.size(), h.size());
    if (have < 52 || !src.read(0, h.data(), static_cast<std::size_t>(have)) ||
        std::memcmp(h.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        h[5] != 1) // little-endian only
        return std::nullopt;
    const bool is64 = h[4] == 2;
    if (!is64 && h[4] != 1)
        return std::nullopt;
    if (is64 && have < 64)
        return std::nullopt;

    const std::uint64_t shoff = is64 ? le64(&h[0x28]) : le32(&h[0x20]);
    const std::uint16_t entsize = le16(&h[is64 ? 0x3A : 0x2E]);
    std::uint64_t count = le16(&h[is64 ? 0x3C : 0x30]);
    std::uint32_t strndx = le16(&h[is64 ? 0x3E : 0x32]);
    const std::size_t minEntsize = is64 ? 64 : 40;
    if (shoff == 0 || entsize < minEntsize)
        return std::nullopt;

    struct Section {
        std::uint32_t name, type, link;
        std::uint64_t offset, size;
    };
    auto section = [&](std::uint64_t i) -> std::optional<Section> {
        if (i > (std::numeric_limits<std::uint64_t>::max() - shoff) / entsize)
            return std::nullopt;
        std::array<std::uint8_t, 64> s{};
        if (!src.read(shoff + i * entsize, s.data(), minEntsize))
            return std::nullopt;
        if (is64)
            return Section{le32(&s[0]), le32(&s[4]), le32(&s[0x28]), le64(&s[0x18]),
                           le64(&s[0x20])};
        return Section{le32(&s[0]), le32(&s[4]), le32(&s[0x18]), le32(&s[0x10]), le32(&s[0x14])};
    };

    // Many sections: the real count and string-table index move into section 0.
    if (count == 0 || strndx == 0xFFFF) {
        auto zero = section(0);
        if (!zero)
            return std::nullopt;
        if (count == 0)
            count = zero->size;
        if (strndx == 0xFFFF)
            strndx = zero->link;
    }
    // Each header must be in the file, which bounds the walk below by the file's size.
    if (count == 0 || count > src.size() / entsize)
        return std::nullopt;
    auto names = section(strndx);
    if (strndx >= count || !names)
        return std::nullopt;

    constexpr std::uint32_t kNoBits = 8;
    static constexpr char kName[] = ".rsrc";
    for (std::uint64_t i = 1; i < count; ++i) {
        auto s = section(i);
        if (!s)
            return std::nullopt;
        if (s->type == kNoBits || s->name >= names->size || names->size - s->name < sizeof kName)
            continue;
        char name[sizeof kName] = {};
        if (!src.read(names->offset + s->name, name, sizeof kName))
            continue;
        if (std::memcmp(name, kName, sizeof kName) != 0)
            continue;
        if (s->offset > src.size() || s->size > src.size() - s->offset)
            return std::nullopt;
        // Our sections count data addresses from the section's own start.
        return Directory(src, {Region{0, s->size, s->offset}}, 0);
    }
    return std::nullopt;
}

std::optional<Directory> openDirectory(const Source& src) {
    if (auto pe = openPe(src))
        return pe;
    return openElf(src);
}

std::optional<std::vector<std::uint8_t>> findResource(const Source& src, std::uint16_t type,
                                                      std::uint16_t id) {
    auto dir = openDirectory(src);
    if (!dir)
        return std::nullopt;
    return dir->find(type, id);
}

// An .ico file from the first group icon: ICONDIR, one 16-byte entry per image, the images.
std::optional<std::vector<std::uint8_t>> firstIcon(const Source& src) {
    auto dir = openDirectory(src);
    if (!dir)
        return std::nullopt;
    auto group = dir->find(kResourceTypeGroupIcon, std::nullopt);
    if (!group || group->size() < 6 || le16(&(*group)[2]) != 1)
        return std::nullopt;
    const std::size_t listed = le16(&(*group)[4]);
    if (group->size() < 6 + listed * 14)
        return std::nullopt;

    struct Image {
        const std::uint8_t* entry;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Image> images;
    for (std::size_t i = 0; i < listed; ++i) {
        const std::uint8_t* e = group->data() + 6 + i * 14;
        auto bytes = dir->find(kResourceTypeIcon, le16(e + 12));
        if (bytes && !bytes->empty())
            images.push_back({e, std::move(*bytes)});
    }
    if (images.empty())
        return std::nullopt;

    std::vector<std::uint8_t> ico;
    auto put16 = [&](std::uint32_t v) {
        ico.push_back(static_cast<std::uint8_t>(v));
        ico.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put16(0);
    put16(1);
    put16(static_cast<std::uint32_t>(images.size()));
    std::uint64_t offset = 6 + 16 * images.size();
    for (const Image& image : images) {
        ico.insert(ico.end(), image.entry, image.entry + 8); // size, colours, planes, bits
        put32(static_cast<std::uint32_t>(image.bytes.size()));
        put32(static_cast<std::uint32_t>(offset));
        offset += image.bytes.size();
        if (offset > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    for (const Image& image : images)
        ico.insert(ico.end(), image.bytes.begin(), image.bytes.end());
    return ico;
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadResource(const std::string& path, std::uint16_t type,
                                                      std::uint16_t id) {
    FileSource src(path);
    if (!src.ok())
        return std::nullopt;
    return findResource(src, type, id);
}

std::optional<std::vector<std::uint8_t>> FindResourceInImage(std::span<const std::uint8_t> image,
                                                             std::uint16_t type, std::uint16_t id) {
    return findResource(MemorySource(image), type, id);
}

std::optional<std::vector<std::uint8_t>> ReadFirstIcon(const std::string& path) {
    FileSource src(path);
    if (!src.ok())
        return std::nullopt;
    return firstIcon(src);
}

std::optional<std::vector<std::uint8_t>> FirstIconInImage(std::span<const std::uint8_t> image) {
    return firstIcon(MemorySource(image));
}

} // namespace platform
