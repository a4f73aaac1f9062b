// The raw resource reader over PE and ELF fixtures: lookups, first language, and malformed
// files that must give "not found" without a crash or a hang.
#include "platform/ResourceReader.h"
#include "tests/resources/Fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace fixtures;
using platform::FindResourceInImage;
using platform::ReadResource;

namespace {

// The parameterised suite and the loops in the plain tests below share this list, so a format
// added here runs through both.
const Format kFormats[] = {Format::Pe32, Format::Pe64, Format::Elf32, Format::Elf64};

// Byte i is seed + 7 * i, cut to eight bits: pattern(3, 1) gives 1, 8, 15. Different seeds start
// differently, so a lookup that returns the wrong resource, or the right one shifted by a few
// bytes, fails the comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

class ReaderByFormat : public ::testing::TestWithParam<Format> {};

TEST_P(ReaderByFormat, FindsTypeAndIdInFirstLanguageListed) {
    // The three lengths differ, and 301 is no multiple of 4, so a reader that returned alignment
    // padding along with the data would fail.
    const Bytes version = pattern(301, 1), other = pattern(40, 2), second = pattern(12, 3);
    // Type 16, id 1 appears under two languages, 0x0409 before 0x0406. The larger number comes
    // first on purpose: a reader that picked the lowest language id instead of the first one
    // listed would return `second`.
    const Bytes file = Executable(
        GetParam(),
        {{3, 7, 0, other}, {16, 1, 0x0409, version}, {16, 1, 0x0406, second}, {16, 5, 0, other}});
    TempDir dir;
    const std::string path = Write(dir, std::string("app-") + Name(GetParam()), file);

    EXPECT_EQ(ReadResource(path, 16, 1), version);
    EXPECT_EQ(ReadResource(path, 16, 5), other);
    EXPECT_EQ(ReadResource(path, 3, 7), other);
    // Here the type exists but not the id; on the next line the type itself is absent. The two
    // searches end at different levels of the directory.
    EXPECT_EQ(ReadResource(path, 16, 2), std::nullopt);
    EXPECT_EQ(ReadResource(path, 14, 1), std::nullopt);
    EXPECT_EQ(FindResourceInImage(file, 16, 1), version);
}

// Cuts the file at each length from 0 to one byte short of full. A prefix may still hold the
// complete resource when just the bytes after it are gone, so both outcomes pass; a shortened or
// shifted resource does not.
TEST_P(ReaderByFormat, EveryTruncationGivesNotFoundOrTheWholeResource) {
    const Bytes version = pattern(200, 9);
    const Bytes file = Executable(GetParam(), {{16, 1, 0, version}});
    for (std::size_t n = 0; n < file.size(); ++n) {
        const auto got = FindResourceInImage(std::span(file).first(n), 16, 1);
        ASSERT_TRUE(!got || *got == version) << "prefix " << n;
    }
}

// Checks no result, because a changed byte may leave the resource readable or not. The test fails
// by crashing or hanging.
TEST_P(ReaderByFormat, GarbledBytesNeverCrash) {
    // The type 14 entry gives FirstIconInImage something to parse. Its bytes 4 and 5 are 33 and
    // 40, which read as a little-endian count claim 10273 members in a resource of 20 bytes.
    const Bytes file =
        Executable(GetParam(), {{16, 1, 0, pattern(64, 4)}, {14, 1, 0, pattern(20, 5)}});
    for (std::size_t i = 0; i < file.size(); ++i)
        for (std::uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
            // A fresh copy each time, so exactly one byte differs from the valid file and a
            // failure can be traced to it.
            Bytes garbled = file;
            garbled[i] = v;
            (void)FindResourceInImage(garbled, 16, 1);
            (void)platform::FirstIconInImage(garbled);
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderByFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, so the plus sign of "PE32+" has to go. Other names pass
                             // through unchanged and must already fit.
                             std::string n = Name(info.param);
                             return n == "PE32+" ? std::string("PE64") : n;
                         });

// Offsets of the structures in a one-resource directory as Fixtures lays it out.
constexpr std::size_t kTypeEntry = 16, kTypeTable = 24, kIdEntry = 40, kIdTable = 48,
                      kLanguageEntry = 64, kDataEntry = 72;

// One 32-bit value to write over the directory, little-endian, at offset `at` from the directory's
// start.
struct Corruption {
    const char* what;
    std::size_t at;
    std::uint32_t value;
};

TEST(Reader, BadOffsetsInTheDirectoryGiveNotFound) {
    // The second word of an entry is an offset from the directory's start, and its high bit marks
    // a subdirectory. So 0x80000000 leads back to the root table at offset 0, while a plain
    // kDataEntry claims a leaf. In the last case, offset 12 of a table holds its two 16-bit entry
    // counts, which become 65535 each.
    const Corruption cases[] = {
        {"type entry points to itself", kTypeEntry + 4, 0x80000000u},
        {"id entry loops back to the root", kIdEntry + 4, 0x80000000u},
        {"type entry past the section", kTypeEntry + 4, 0x80FFFFF0u},
        {"language level is a leaf too early", kIdEntry + 4, kDataEntry},
        {"leaf is a subdirectory", kLanguageEntry + 4, 0x80000000u | kIdTable},
        {"data address past every section", kDataEntry, 0xFFFFFF00},
        {"data size past the section", kDataEntry + 4, 0x7FFFFFFF},
        {"data size of 4 GiB", kDataEntry + 4, 0xFFFFFFFF},
        {"huge entry count", kTypeTable + 12, 0xFFFFFFFF},
    };
    for (Format format : kFormats)
        for (const Corruption& c : cases) {
            Bytes dir = Directory({{16, 1, 0, pattern(32, 1)}}, 0);
            // Stops the test if a case's four bytes would not lie inside the directory.
            ASSERT_LT(c.at + 4, dir.size());
            for (int i = 0; i < 4; ++i)
                dir[c.at + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(c.value >> (8 * i));
            // Re-wrap the corrupted directory: same layout, so the offsets above still hold.
            Bytes file = Executable(format, {{16, 1, 0, pattern(32, 1)}});
            // Built from the same input as `dir`, so the two differ just where the corruption was
            // written.
            const Bytes clean = Directory({{16, 1, 0, pattern(32, 1)}}, 0);
            const bool pe = format == Format::Pe32 || format == Format::Pe64;
            // Where Executable puts the directory in the file: 1024 for PE, 80 for 64-bit ELF, 72
            // for 32-bit ELF. A change of the fixture's layout has to be repeated here, or the
            // corruption lands on other bytes.
            const std::size_t at = pe ? 0x400 : (format == Format::Elf64 ? 64 + 16 : 52 + 20);
            // Copies the changed bytes alone, since `dir` was built with 0 as its second argument
            // and may differ from the file's own directory elsewhere. Sending the type entry to
            // the root turns 0x80000018 into 0x80000000, so a single byte of the file changes.
            for (std::size_t i = 0; i < dir.size(); ++i)
                if (dir[i] != clean[i])
                    file[at + i] = dir[i];
            EXPECT_EQ(FindResourceInImage(file, 16, 1), std::nullopt)
                << Name(format) << ": " << c.what;
        }
}

TEST(Reader, NonExecutablesAndOddPathsGiveNotFound) {
    TempDir dir;
    const std::string text = Write(dir, "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string empty = Write(dir, "empty", {});
    const std::string fifo = (dir.path() / "fifo").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A well-formed ELF file that does carry the resource, but under another section name, so the
    // name alone must rule it out.
    const std::string elfWithoutSection = Write(
        dir, "other-section", Executable(Format::Elf64, {{16, 1, 0, pattern(8, 1)}}, ".rsrx"));

    for (const std::string& path : {std::string(), text, empty, fifo, dir.path().string(),
                                    (dir.path() / "missing").string(), elfWithoutSection})
        EXPECT_EQ(ReadResource(path, 16, 1), std::nullopt) << path;
}

TEST(Reader, BigEndianElfIsNotRead) {
    Bytes file = Executable(Format::Elf64, {{16, 1, 0, pattern(8, 1)}});
    // Shows that the file is readable before the change, so the result below comes from that one
    // byte.
    ASSERT_TRUE(FindResourceInImage(file, 16, 1));
    // Byte 5 of an ELF file states its byte order: 1 is little-endian, 2 big-endian.
    file[5] = 2;
    EXPECT_EQ(FindResourceInImage(file, 16, 1), std::nullopt);
}

TEST(Reader, FirstIconIsAssembledAsAnIcoFile) {
    const Bytes big = pattern(100, 1), small = pattern(30, 2);
    // The group header as three 16-bit numbers: reserved 0, type 1 for icons, and 3 members.
    Bytes group = {0, 0, 1, 0, 3, 0};
    // 32x32 -> id 4, 16x16 -> id 5, and a member that the file lacks (id 9), which is left out.
    for (auto [size, bytes, id] :
         {std::tuple{32, 100, 4}, std::tuple{16, 30, 5}, std::tuple{48, 7, 9}}) {
        // A group member takes 14 bytes and ends in a 16-bit resource id. In an .ico file the
        // entry takes 16 bytes, because a 32-bit file offset replaces the id. Sizes and ids here
        // stay below 256, so one byte holds each.
        const std::uint8_t e[] = {static_cast<std::uint8_t>(size),
                                  static_cast<std::uint8_t>(size),
                                  0,
                                  0,
                                  1,
                                  0,
                                  32,
                                  0,
                                  static_cast<std::uint8_t>(bytes),
                                  0,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(id),
                                  0};
        group.insert(group.end(), std::begin(e), std::end(e));
    }
    for (Format format : kFormats) {
        // The second group, id 200, has no members. Taking it instead of the first would leave no
        // image to assemble.
        const Bytes file = Executable(format, {{3, 4, 0, big},
                                               {3, 5, 0, small},
                                               {14, 100, 0, group},
                                               {14, 200, 0, Bytes{0, 0, 1, 0, 0, 0}}});
        const auto ico = platform::FirstIconInImage(file);
        ASSERT_TRUE(ico) << Name(format);
        // A 6-byte header, two entries of 16 bytes and the images of 100 and 30 bytes: 168. The
        // absent third member adds neither entry nor data.
        ASSERT_EQ(ico->size(), 6u + 2 * 16 + 100 + 30);
        EXPECT_EQ((*ico)[4], 2);           // two images
        EXPECT_EQ((*ico)[6], 32);          // first entry: 32 pixels wide
        EXPECT_EQ((*ico)[6 + 12], 6 + 32); // its image right after the entries
        // The second image's offset, 138, still fits the low byte of its 32-bit field, so
        // comparing one byte is enough.
        EXPECT_EQ((*ico)[6 + 16 + 12], 6 + 32 + 100);
        EXPECT_TRUE(std::equal(big.begin(), big.end(), ico->begin() + 38));
        EXPECT_TRUE(std::equal(small.begin(), small.end(), ico->begin() + 138));
    }
}

} // namespace
