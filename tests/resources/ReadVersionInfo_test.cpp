// ReadVersionInfo and ParseStringTable over version resources built by hand, and over the
// version resources that our own binaries carry.
#include "aboutbox/ReadVersionInfo.h"
#include "platform/ResourceReader.h"
#include "tests/resources/Fixtures.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace fixtures;
using aboutbox::EUnrecognisedVersionBlock;
using aboutbox::ParseStringTable;
using aboutbox::ReadVersionInfo;
using Lines = std::vector<std::string>;

namespace {

// Writes a PE32 file whose version resource 1 is `resource`, and reads it back.
Lines readFromPe(const Bytes& resource, Format format = Format::Pe32) {
    // Type 16 is the version resource. The format's name becomes part of the file name.
    TempDir dir;
    return ReadVersionInfo(Write(dir, std::string("version-") + Name(format),
                                 Executable(format, {{16, 1, 0x0406, resource}})));
}

Lines parse(const Bytes& resource) {
    // The line already in the list makes each comparison also check that ParseStringTable replaces
    // the list's content instead of adding to it.
    Lines lines{"former content"};
    ParseStringTable(resource, lines);
    return lines;
}

TEST(ReadVersionInfo, ReadsTheEntriesInFileOrderInEveryFormat) {
    // The keys are not in alphabetical order, so a reader that sorted them would fail.
    const Bytes resource = Version({{u"CompanyName", u"Acme"},
                                    {u"FileVersion", u"2.3.4.5"},
                                    {u"ProductName", u"Corvane"},
                                    {u"Comments", u"x"}});
    const Lines expected{"CompanyName=Acme", "FileVersion=2.3.4.5", "ProductName=Corvane",
                         "Comments=x"};
    for (Format format : {Format::Pe32, Format::Pe64, Format::Elf32, Format::Elf64})
        EXPECT_EQ(readFromPe(resource, format), expected) << Name(format);
}

TEST(ReadVersionInfo, LayoutCases) {
    const Block a = StringEntry(u"A", u"1"), b = StringEntry(u"B", u"2");
    // "Ke" ends at 6 + 6 = 12 and needs no padding; "Key" ends at 14, so its value starts at 16.
    // The last two cases override the stored length: 0 gives the walk no way to move on, so B is
    // not reached although its bytes are intact, and 0x4000 reaches past the table. Entries read
    // before that point are kept.
    struct {
        const char* what;
        Bytes resource;
        Lines expected;
    } cases[] = {
        {"two string tables: only the first",
         Serialize(Root(
             {StringFileInfo({StringTable({a}, u"040904B0"), StringTable({b})}), VarFileInfo()})),
         {"A=1"}},
        {"an empty value",
         Version({{u"LegalTrademarks", u""}, {u"B", u"2"}}),
         {"LegalTrademarks=", "B=2"}},
        {"duplicate keys, in file order",
         Version({{u"Key", u"first"}, {u"Other", u"o"}, {u"Key", u"second"}}),
         {"Key=first", "Other=o", "Key=second"}},
        {"spaces are never cut",
         Version({{u"Space", u" "}, {u"Trail", u"v1 "}, {u"Lead", u"  x"}}),
         {"Space= ", "Trail=v1 ", "Lead=  x"}},
        {"an entry without value text",
         Serialize(Root({StringFileInfo({StringTable({Block{u"Bare", 1, {}, 0, {}, {}}, b})})})),
         {"Bare=", "B=2"}},
        {"an odd key length moves the value to the next multiple of 4",
         Version({{u"Ke", u"v"}, {u"Key", u"w"}}),
         {"Ke=v", "Key=w"}},
        {"no StringFileInfo children at all",
         Serialize(Root({StringFileInfo({StringTable({})})})),
         {}},
        {"a zero-length entry ends the walk",
         Serialize(
             Root({StringFileInfo({StringTable({a, Block{u"Z", 1, Utf16z(u"z"), 2, {}, 0}, b})})})),
         {"A=1"}},
        {"an entry running past the table's end ends the walk",
         Serialize(Root(
             {StringFileInfo({StringTable({a, Block{u"Long", 1, Utf16z(u"v"), 2, {}, 0x4000}})}),
              VarFileInfo()})),
         {"A=1"}},
    };
    // Each resource is read through a PE file and also straight from its bytes, and both ways must
    // agree.
    for (const auto& c : cases) {
        EXPECT_EQ(readFromPe(c.resource), c.expected) << c.what;
        EXPECT_EQ(parse(c.resource), c.expected) << c.what;
    }
}

// The root key is right in these resources but what follows it is not as expected, which is an
// error. Without a proper root key the result is an empty list, as the next test shows.
TEST(ReadVersionInfo, UnrecognisedVersionBlock) {
    const Block a = StringEntry(u"A", u"1");
    const Bytes varFirst = Serialize(Root({VarFileInfo(), StringFileInfo({StringTable({a})})}));
    const Bytes noFixedInfo = Serialize(Root({StringFileInfo({StringTable({a})})}, false));
    const Bytes lowerCase =
        Serialize(Root({Block{u"stringFileInfo", 1, {}, 0, {StringTable({a})}, {}}}));
    const Bytes whole = Version({{u"A", u"1"}});
    // The root's key ends at 38 and the fixed information runs from 40 to 92, so 60 bytes stop in
    // the middle of it.
    const Bytes truncated(whole.begin(), whole.begin() + 60);
    for (const Bytes& resource : {varFirst, noFixedInfo, lowerCase, truncated}) {
        // Written out instead of EXPECT_THROW because the message is checked as well.
        try {
            readFromPe(resource);
            ADD_FAILURE() << "no failure";
        } catch (const EUnrecognisedVersionBlock& e) {
            EXPECT_STREQ(e.what(), "Unrecognised version block");
        }
        // A failed parse must leave the caller's list as it was, so the old content may go only
        // once the block has been recognised.
        Lines kept{"kept"};
        EXPECT_THROW(ParseStringTable(resource, kept), EUnrecognisedVersionBlock);
        EXPECT_EQ(kept, Lines{"kept"});
    }
}

TEST(ReadVersionInfo, NothingToReadGivesAnEmptyList) {
    TempDir dir;
    const Bytes good = Version({{u"A", u"1"}});
    Bytes wrongRoot = good;
    // The key starts behind the 6-byte header with 2 bytes per character, so this is the low byte
    // of its 15th and last letter.
    wrongRoot[6 + 2 * 14] = 'X'; // VS_VERSION_INFX
    Bytes lowerRoot = good;
    lowerRoot[6] = 'v';
    // Type and id must both match: an icon with id 1 or a version resource with id 2 counts as
    // nothing. The 36 bytes of the cut root hold the header and all 15 letters of the key, but not
    // its closing 0. The text file starts with MZ and still isn't a PE file.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"no-resources.exe", Executable(Format::Pe32, {})},
        {"icons-only.exe", Executable(Format::Pe64, {{3, 1, 0, Bytes(8, 1)}})},
        {"id2-only.exe", Executable(Format::Pe32, {{16, 2, 0, good}})},
        {"wrong-root.so", Executable(Format::Elf64, {{16, 1, 0, wrongRoot}})},
        {"lower-root.exe", Executable(Format::Pe32, {{16, 1, 0, lowerRoot}})},
        {"root-key-cut.exe",
         Executable(Format::Pe32, {{16, 1, 0, Bytes(good.begin(), good.begin() + 36)}})},
        {"empty-resource.exe", Executable(Format::Pe32, {{16, 1, 0, {}}})},
        {"text.txt", {'M', 'Z', 'n', 'o', 't', ' ', 'P', 'E'}},
    };
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(ReadVersionInfo(Write(dir, name, bytes)), Lines{}) << name;
    // An empty path, a missing file and a directory give an empty list too, not an exception.
    EXPECT_EQ(ReadVersionInfo(""), Lines{});
    EXPECT_EQ(ReadVersionInfo((dir.path() / "missing.exe").string()), Lines{});
    EXPECT_EQ(ReadVersionInfo(dir.path().string()), Lines{});
}

TEST(ReadVersionInfo, ConvertsUtf16ToUtf8) {
    // A surrogate without its partner becomes one U+FFFD, and the character after it must survive,
    // as the b in "Lone" does. In "LowFirst" the halves stand in the wrong order, so they form no
    // pair and give two replacements. "Clef" holds a proper pair, which becomes a single
    // character.
    const Bytes resource = Version({
        {u"Firma", u"Ærø Øl Å/S"},
        {u"Japanese", u"日本語"},
        {u"Clef", u"\U0001D11E!"},
        {u"Lone", std::u16string(u"a") + char16_t(0xD800) + u"b"},
        {u"LoneAtEnd", std::u16string(u"a") + char16_t(0xDBFF)},
        {u"LowFirst", std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800)},
        {u"Ключ", u"значение"},
    });
    EXPECT_EQ(readFromPe(resource),
              (Lines{"Firma=Ærø Øl Å/S", "Japanese=日本語", "Clef=\U0001D11E!", "Lone=a\uFFFDb",
                     "LoneAtEnd=a\uFFFD", "LowFirst=\uFFFD\uFFFD", "Ключ=значение"}));
}

// The parser may return lines or throw EUnrecognisedVersionBlock; any other exception escapes the
// handlers and fails the test.
TEST(ReadVersionInfo, TruncatedOrGarbledResourcesNeverCrash) {
    const Bytes good = Serialize(Root({StringFileInfo(
        {StringTable({StringEntry(u"CompanyName", u"Acme"), StringEntry(u"FileVersion", u"1.0"),
                      StringEntry(u"X", u"é")})})}));
    // Tries every prefix, from no bytes at all to the whole resource.
    for (std::size_t n = 0; n <= good.size(); ++n) {
        Lines lines;
        try {
            ParseStringTable(std::span(good).first(n), lines);
        } catch (const EUnrecognisedVersionBlock&) {
        }
    }
    // Sets each byte in turn to four values, so lengths, types, keys and text are all hit. 0xD8 as
    // the high byte of a character makes it a lone surrogate.
    for (std::size_t i = 0; i < good.size(); ++i)
        for (std::uint8_t v : {0x00, 0x01, 0xD8, 0xFF}) {
            Bytes garbled = good;
            garbled[i] = v;
            Lines lines;
            try {
                ParseStringTable(garbled, lines);
            } catch (const EUnrecognisedVersionBlock&) {
            }
            // One UTF-16 unit takes 2 bytes and becomes at most 3 bytes of UTF-8, so a longer line
            // would mean text from outside the resource.
            for (const std::string& line : lines)
                ASSERT_LE(line.size(), 3 * good.size());
        }
    // A table that claims more than the resource holds is read up to the resource's end.
    const Bytes cut(good.begin(), good.end() - 4);
    // The last entry is 16 bytes long and its value "é" with the closing 0 takes the final 4. With
    // those gone the entry runs past the end, so the walk stops after the first two.
    EXPECT_EQ(parse(cut), (Lines{"CompanyName=Acme", "FileVersion=1.0"}));
}

// The version resources that the build gives our own binaries.
TEST(OwnBinaries, CarryTheTwelveEntriesInOrder) {
    // On Linux /proc/self/exe is the running test program itself.
    std::vector<std::string> binaries{"/proc/self/exe", CORVANE_VERINFO};
#ifdef CORVANE_BINARY
    binaries.push_back(CORVANE_BINARY);
#endif
#ifdef FFSERVER_BINARY
    binaries.push_back(FFSERVER_BINARY);
#endif
    const Lines keys{"CompanyName",
                     "FileDescription",
                     "FileVersion",
                     "InternalName",
                     "LegalCopyright",
                     "LegalTrademarks",
                     "OriginalFilename",
                     "ProductName",
                     "ProductVersion",
                     "Developers",
                     "HTTP",
                     "SMTP"};
    for (const std::string& binary : binaries) {
        SCOPED_TRACE(binary);
        const Lines lines = ReadVersionInfo(binary);
        // Fatal, because the loop and the checks by position below index into `lines`.
        ASSERT_EQ(lines.size(), keys.size());
        // canonical() follows links, so /proc/self/exe gives the program's real file name rather
        // than "exe".
        const std::string name = std::filesystem::canonical(binary).filename().string();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, keys[i].size() + 1), keys[i] + "=");
            EXPECT_GT(lines[i].size(), keys[i].size() + 1) << "empty value";
        }
        EXPECT_EQ(lines[2], "FileVersion=" CORVANE_VERSION);
        EXPECT_EQ(lines[3], "InternalName=" + name);
        EXPECT_EQ(lines[6], "OriginalFilename=" + name);
        EXPECT_EQ(lines[7], "ProductName=Corvane");
        EXPECT_EQ(lines[8], "ProductVersion=" CORVANE_VERSION);

        // The fixed file information holds the same version as numbers, and the one string
        // table is 0406/04E4.
        const auto resource = platform::ReadResource(binary, 16, 1);
        ASSERT_TRUE(resource);
        // Puts four bytes together, lowest first. Each is widened before the shift, so a high top
        // byte does not overflow a signed int.
        auto u32 = [&](std::size_t at) {
            return std::uint32_t{(*resource)[at]} | std::uint32_t{(*resource)[at + 1]} << 8 |
                   std::uint32_t{(*resource)[at + 2]} << 16 |
                   std::uint32_t{(*resource)[at + 3]} << 24;
        };
        // The 6-byte header and the 32-byte root key end at 38, and padding moves the fixed
        // information to 40. The file version follows 8 bytes into it, at 48 and 52.
        EXPECT_EQ(u32(40), 0xFEEF04BDu);
        EXPECT_EQ(u32(48), (std::uint32_t{CORVANE_VERSION_MAJOR} << 16) | CORVANE_VERSION_MINOR);
        EXPECT_EQ(u32(52) >> 16, std::uint32_t{CORVANE_VERSION_PATCH});
        std::string tableKey;
        // The fixed information ends at 92. The StringFileInfo header and key take 6 + 30 bytes,
        // so the string table starts at 128 and its key at 134: eight characters of 2 bytes, up to
        // 150.
        for (std::size_t at = 134; at < 150; at += 2)
            tableKey += static_cast<char>((*resource)[at]);
        EXPECT_EQ(tableKey, "040604E4");
    }
}

} // namespace
