// Bound-checked reads of a table file's header and b-tree pages.
#include "ffserver/sqlite/SqlitePageFile.h"

#include "ffserver/sqlite/SqliteErrors.h"
#include "util/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ffserver {

namespace {

// Reads b-tree pages directly from an SQLite file and turns each into counts, child pointers and
// overflow figures. open() must succeed first: it checks the file header and sets the page size,
// usable size and page count that later bounds rest on. page() then loads one page into the shared
// buffer data_, and decode() walks its header, freeblocks and cells, with addOverflow() working
// out what a cell's payload spills. Each page() call overwrites that buffer.
constexpr std::int64_t kFileHeader = 100;
// SQLite's own limits: a page of 512 to 65536 bytes, at least 480 of them usable.
constexpr std::int64_t kLeastPage = 512;
constexpr std::int64_t kLargestPage = 65536;
constexpr std::int64_t kLeastUsable = 480;

// The b-tree page types.
constexpr std::uint8_t kIndexInterior = 2;
constexpr std::uint8_t kTableInterior = 5;
constexpr std::uint8_t kIndexLeaf = 10;
constexpr std::uint8_t kTableLeaf = 13;

// SQLite stores its numbers big-endian: bytes 0x10 0x00 give 4096. The 64-bit result lets offsets
// be added without overflow.
std::int64_t get2(const std::uint8_t* at) {
    return (std::int64_t{at[0]} << 8) | at[1];
}

std::uint32_t get4(const std::uint8_t* at) {
    // Each byte is widened before the shift, so a first byte of 0x80 or more does not land in the
    // sign bit of an int.
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
}

// Reads SQLite's variable-length integer at `offset`, not past `end`; its length, 0 when it
// runs past the end.
int getVarint(const std::vector<std::uint8_t>& data, std::int64_t offset, std::int64_t end,
              std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (offset + i >= end)
            return 0;
        const std::uint8_t byte = data[static_cast<std::size_t>(offset + i)];
        // Eight bytes give 7 bits each and the ninth gives all 8, which makes 64, so the ninth has
        // no continuation bit.
        if (i == 8) {
            value = (value << 8) | byte;
            return 9;
        }
        // A set high bit means another byte follows: 0x81 0x00 gives 1, then (1 << 7) | 0 = 128,
        // with length 2.
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0)
            return i + 1;
    }
    return 0;
}

Status readAt(int fd, std::vector<std::uint8_t>& into, std::int64_t size, std::int64_t offset,
              const std::string& path) {
    into.resize(static_cast<std::size_t>(size));
    std::int64_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from where the last read
    // stopped.
    while (done < size) {
        const ssize_t got = ::pread(fd, into.data() + done, static_cast<std::size_t>(size - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Copied at once, as building the message may change errno.
            const int error = errno;
            return Status(resultFromErrno(error), path + ": " + std::strerror(error));
        }
        // Zero bytes means the end of the file. That is damage rather than an I/O error, because
        // the caller asked for bytes the file should have.
        if (got == 0)
            return Status(kCorruptTable, path + ": the file ends at byte " +
                                             std::to_string(offset + done) + ", inside its pages");
        done += got;
    }
    return kOk;
}

} // namespace

SqlitePageFile::~SqlitePageFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

Status SqlitePageFile::open(const std::string& path, std::int64_t pageSize,
                            std::int64_t pageCount) {
    path_ = path;
    // Never blocks: a FIFO (or anything but a regular file) in a table's place is refused.
    std::string why;
    fd_ = util::openRegularFile(path, O_RDONLY, 0, util::Links::Refuse, &why);
    if (fd_ < 0) {
        const int error = errno;
        return Status(resultFromErrno(error), path + ": " + why);
    }
    std::vector<std::uint8_t> header;
    if (const Status read = readAt(fd_, header, kFileHeader, 0, path); !read.ok())
        return read;
    // The 16 bytes compared include the zero that ends the literal, which is part of SQLite's
    // signature.
    if (std::memcmp(header.data(), "SQLite format 3", 16) != 0)
        return Status(kCorruptTable, path + ": not an SQLite file");
    std::int64_t size = get2(&header[16]);
    // 65536 does not fit in two bytes, so the header stores it as 1.
    if (size == 1)
        size = kLargestPage;
    const std::int64_t reserved = header[20];
    // size & (size - 1) is zero only for powers of two: 4096 & 4095 is 0, while 5000 & 4999 is
    // not.
    if (size != pageSize || size < kLeastPage || size > kLargestPage || (size & (size - 1)) != 0)
        return Status(kCorruptTable, path + ": the header's page size " + std::to_string(size) +
                                         " is not SQLite's " + std::to_string(pageSize));
    // A 512-byte page may reserve 32 bytes, leaving 480, but not 33.
    if (size - reserved < kLeastUsable)
        return Status(kCorruptTable, path + ": " + std::to_string(reserved) +
                                         " reserved bytes leave too little of a page");
    struct stat file {};
    if (::fstat(fd_, &file) != 0) {
        const int error = errno;
        return Status(resultFromErrno(error), path + ": " + std::strerror(error));
    }
    // A longer file is accepted; only missing pages count as damage.
    if (pageCount < 1 || static_cast<std::int64_t>(file.st_size) < pageCount * size)
        return Status(kCorruptTable, path + ": " + std::to_string(file.st_size) +
                                         " bytes hold fewer than its " + std::to_string(pageCount) +
                                         " pages");
    // Until this point pageSize_ is 0, which makes page() refuse to read.
    pageSize_ = size;
    usable_ = size - reserved;
    pageCount_ = pageCount;
    freePages_ = get4(&header[36]);
    // Page 1 is always in use, so the free pages must number fewer than all pages.
    if (freePages_ >= pageCount)
        return Status(kCorruptTable, path + ": the header counts " + std::to_string(freePages_) +
                                         " free pages of " + std::to_string(pageCount));
    return kOk;
}

Status SqlitePageFile::damaged(std::uint32_t number, const std::string& what) const {
    return Status(kCorruptTable, path_ + ": page " + std::to_string(number) + ": " + what);
}

Status SqlitePageFile::page(std::uint32_t number, BtreePage& page) {
    if (fd_ < 0 || pageSize_ == 0)
        return Status(kInternalError, path_ + ": reading a page of a file not opened");
    if (number < 1 || number > pageCount_)
        return Status(kCorruptTable, path_ + ": a pointer to page " + std::to_string(number) +
                                         ", outside its " + std::to_string(pageCount_) + " pages");
    // Pages count from 1: with 4096-byte pages, page 3 starts at byte 8192. The buffer then holds
    // the whole page, so offsets below usable_ lie inside it.
    if (const Status read = readAt(fd_, data_, pageSize_,
                                   (static_cast<std::int64_t>(number) - 1) * pageSize_, path_);
        !read.ok())
        return read;
    return decode(number, page);
}

Status SqlitePageFile::decode(std::uint32_t number, BtreePage& page) const {
    // Clears figures from an earlier page. On failure `page` may be partly filled, so use it only
    // when the status is ok.
    page = BtreePage{};
    // On page 1 the b-tree header follows the file header, yet cell and freeblock offsets still
    // count from the start of the page.
    const std::int64_t header = number == 1 ? kFileHeader : 0;
    const std::uint8_t type = data_[static_cast<std::size_t>(header)];
    if (type != kIndexInterior && type != kTableInterior && type != kIndexLeaf &&
        type != kTableLeaf)
        return damaged(number, "type " + std::to_string(type) + " is no b-tree page's");
    page.leaf = type == kIndexLeaf || type == kTableLeaf;
    page.index = type == kIndexLeaf || type == kIndexInterior;
    // An interior header is 4 bytes longer, to hold the right-most child.
    const std::int64_t headerEnd = header + (page.leaf ? 8 : 12);
    const std::uint8_t* at = &data_[static_cast<std::size_t>(header)];
    page.cells = get2(at + 3);
    const std::int64_t pointersEnd = headerEnd + 2 * page.cells;
    if (pointersEnd > usable_)
        return damaged(number, std::to_string(page.cells) + " cells cannot fit");
    std::int64_t contentStart = get2(at + 5);
    // Zero stands for 65536; on a smaller page the check below then refuses it.
    if (contentStart == 0)
        contentStart = kLargestPage;
    if (contentStart < pointersEnd || contentStart > usable_)
        return damaged(number, "the cell content starts at " + std::to_string(contentStart) +
                                   ", outside " + std::to_string(pointersEnd) + " to " +
                                   std::to_string(usable_));
    // The gap plus the fragment count: a leaf with 10 cells has its pointers end at 8 + 20 = 28,
    // so content from 3000 and 5 fragment bytes give 2977.
    std::int64_t unused = contentStart - pointersEnd + at[7];
    // Freeblocks go up the page, each clear of the next: the chain ends.
    for (std::int64_t block = get2(at + 1); block != 0;) {
        // Tested before the block's own 4 bytes, its next offset and its size, are read.
        if (block < contentStart || block + 4 > usable_)
            return damaged(number,
                           "a freeblock at " + std::to_string(block) + " outside the cell content");
        const auto* free = &data_[static_cast<std::size_t>(block)];
        const std::int64_t size = get2(free + 2);
        const std::int64_t next = get2(free);
        // A size of at least 4 and a next block past this one's end make the offsets rise, so a
        // looping chain is refused.
        if (size < 4 || block + size > usable_ || (next != 0 && next < block + size))
            return damaged(number, "a freeblock at " + std::to_string(block) + " of " +
                                       std::to_string(size) + " bytes overlaps");
        unused += size;
        block = next;
    }
    if (unused > usable_ - headerEnd)
        return damaged(number, std::to_string(unused) + " unused bytes are more than the page");
    page.unusedBytes = unused;

    for (std::int64_t cell = 0; cell < page.cells; ++cell) {
        const std::int64_t offset = get2(&data_[static_cast<std::size_t>(headerEnd + 2 * cell)]);
        // The 4 bytes cover the child pointer read just below.
        if (offset < pointersEnd || offset + 4 > usable_)
            return damaged(number, "cell " + std::to_string(cell) + " at " +
                                       std::to_string(offset) + " lies outside the content");
        if (!page.leaf)
            page.children.push_back(get4(&data_[static_cast<std::size_t>(offset)]));
        // Interior table cells hold just a child pointer and a rowid, so they have no payload to
        // spill.
        if (type != kTableInterior && !addOverflow(type, offset, page))
            return damaged(number, "cell " + std::to_string(cell) + " at " +
                                       std::to_string(offset) + " runs past the page");
    }
    // Goes in after the cells' pointers, so children has one entry more than cells.
    if (!page.leaf)
        page.children.push_back(get4(at + 8));
    // A page that names itself as a child would send a descent round without end.
    for (const std::uint32_t child : page.children)
        if (child < 1 || child > pageCount_ || child == number)
            return damaged(number, "a child pointer to page " + std::to_string(child) +
                                       ", outside the file's " + std::to_string(pageCount_) +
                                       " pages");
    return kOk;
}

bool SqlitePageFile::addOverflow(std::uint8_t type, std::int64_t offset, BtreePage& page) const {
    // Interior index cells begin with a 4-byte child pointer, ahead of the payload length.
    std::int64_t at = offset + (type == kIndexInterior ? 4 : 0);
    std::uint64_t payload = 0;
    int length = getVarint(data_, at, usable_, payload);
    if (length == 0)
        return false;
    at += length;
    if (type == kTableLeaf) {
        std::uint64_t rowid = 0;
        // The rowid's value is not used; only its length matters, to find where the payload
        // begins.
        length = getVarint(data_, at, usable_, rowid);
        if (length == 0)
            return false;
        at += length;
    }
    // No payload is larger than the file: that also keeps the sums below in range.
    if (payload > static_cast<std::uint64_t>(pageCount_ * pageSize_))
        return false;
    const auto total = static_cast<std::int64_t>(payload);
    // How much of the payload stays on the page, as SQLite decides it.
    const std::int64_t least = (usable_ - 12) * 32 / 255 - 23;
    // With 4096 usable bytes, least is 489 and most is 4061 for a table leaf or 1002 for an index
    // page.
    const std::int64_t most = type == kTableLeaf ? usable_ - 35 : (usable_ - 12) * 64 / 255 - 23;
    if (total <= most)
        return at + total <= usable_;
    // Keeps the remainder here so that the overflow pages are full: a table payload of 10000 keeps
    // 489 + 9511 % 4092 = 1816 bytes and spills 8184, exactly two pages of 4092.
    std::int64_t local = least + (total - least) % (usable_ - 4);
    // A payload of 4580 would keep 489 + 4091 = 4580, over 4061, so it keeps 489 and spills 4091.
    if (local > most)
        local = least;
    // The extra 4 bytes are the number of the first overflow page, stored after the local part.
    if (at + local + 4 > usable_)
        return false;
    const std::int64_t spilled = total - local;
    // Division rounded up; each overflow page gives 4 bytes to the next page's number. Spilling
    // 4091 gives 8182 / 4092 = 1 page with 1 byte unused.
    const std::int64_t pages = (spilled + usable_ - 5) / (usable_ - 4);
    page.overflowPages += pages;
    page.overflowUnused += pages * (usable_ - 4) - spilled;
    return true;
}

} // namespace ffserver
