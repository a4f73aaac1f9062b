// Reads and decodes a table file's b-tree pages straight from the file, with every offset
// the file gives checked against the page before it is read.
//
// The file is outside input: a damaged page header, cell pointer, freeblock or child pointer
// answers kCorruptTable with a reason naming the page, never a read out of bounds. The
// reader takes no lock of its own: its caller holds a read transaction on the file through
// SQLite (rollback journal only: in WAL mode the file may not hold the latest pages).
#pragma once

#include "ffserver/engine/WireNames.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ffserver {

// What one b-tree page says of itself, in dbstat's terms.
struct BtreePage {
    bool leaf = false;
    bool index = false;                  // an index b-tree's page (keys), else a table's (rowids)
    std::int64_t cells = 0;              // its cell count
    std::int64_t unusedBytes = 0;        // the gap, the freeblocks and the fragments
    std::int64_t overflowPages = 0;      // pages its cells' payloads spill into
    std::int64_t overflowUnused = 0;     // the unused bytes of those pages
    std::vector<std::uint32_t> children; // an interior page's children, the right-most last
};

// One table file opened for reading pages. Not thread-safe; closes the file when destroyed.
class SqlitePageFile {
public:
    SqlitePageFile() = default;
    ~SqlitePageFile();
    SqlitePageFile(const SqlitePageFile&) = delete;
    SqlitePageFile& operator=(const SqlitePageFile&) = delete;

    // Opens `path` (a symbolic link is refused) and reads its 100-byte header: page size,
    // reserved bytes, page count and free-page count. `pageSize` and `pageCount` are what
    // SQLite says of the file under the caller's read transaction; a header that disagrees
    // with them, or a file shorter than its pages, answers kCorruptTable. Blocks on the read;
    // never throws.
    Status open(const std::string& path, std::int64_t pageSize, std::int64_t pageCount);

    std::int64_t pageSize() const { return pageSize_; }
    std::int64_t pageCount() const { return pageCount_; }
    // The free pages the header counts.
    std::int64_t freePages() const { return freePages_; }

    // Reads and decodes b-tree page `number` (1 is the first). kCorruptTable with a reason
    // when the number is outside the file or the page is not a sound b-tree page; kIoError
    // when the read fails. Blocks on the read; never throws.
    Status page(std::uint32_t number, BtreePage& page);

private:
    Status damaged(std::uint32_t number, const std::string& what) const;
    Status decode(std::uint32_t number, BtreePage& page) const;
    // Adds one cell's overflow pages to `page`; false when the cell at `offset` does not fit.
    bool addOverflow(std::uint8_t type, std::int64_t offset, BtreePage& page) const;

    int fd_ = -1;
    std::string path_;
    std::int64_t pageSize_ = 0;
    std::int64_t usable_ = 0; // the page less the reserved bytes at its end
    std::int64_t pageCount_ = 0;
    std::int64_t freePages_ = 0;
    std::vector<std::uint8_t> data_; // the page last read
};

} // namespace ffserver
