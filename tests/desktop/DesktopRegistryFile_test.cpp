// Tests of the registry file's text form: round trips, damaged lines, lookups and numbering.
#include "platform/DesktopRegistryFile.h"

#include <gtest/gtest.h>

using desktop::parseRegistry;
using desktop::RegistryEntry;
using desktop::RegistryTable;
using Kind = desktop::RegistryEntry::Kind;

// Checks the registry's text form by formatting and parsing tables in memory, then queries tables
// directly for lookups and free numbers. Messages and atoms have separate names but draw on one
// range of numbers, and parsing drops unusable lines without giving up on the rest.
TEST(DesktopRegistryFile, RoundTripKeepsEveryByteOfNames) {
    RegistryTable table;
    table.nextWindowId = 0x1234;
    std::string allBytes;
    for (int c = 1; c < 256; ++c)
        if (c != '%')
            allBytes += static_cast<char>(c);
    // The first 200 bytes are the values 1 to 201 without '%'. Adding "%%" makes a name of 202
    // bytes, within the limit of 255, that also tests the escape character itself.
    allBytes = allBytes.substr(0, 200) + "%%";
    table.entries.push_back({Kind::Message, 0xC000, 0, "wm_KTAppGetID"});
    // Spaces and newlines also separate fields and lines, so they survive only if the name is
    // escaped, at its ends too.
    table.entries.push_back({Kind::Atom, 0xC001, 3, " a b\nc\td "});
    table.entries.push_back({Kind::Atom, 0xC002, 1, allBytes});
    // Both the number and the name's length are the largest allowed.
    table.entries.push_back({Kind::Atom, 0xFFFF, 1, std::string(255, 'x')});

    const RegistryTable back = parseRegistry(desktop::formatRegistry(table));
    EXPECT_EQ(back.nextWindowId, 0x1234u);
    ASSERT_EQ(back.entries.size(), table.entries.size());
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        EXPECT_EQ(back.entries[i].kind, table.entries[i].kind);
        EXPECT_EQ(back.entries[i].number, table.entries[i].number);
        EXPECT_EQ(back.entries[i].references, table.entries[i].references);
        EXPECT_EQ(back.entries[i].name, table.entries[i].name);
    }
}

TEST(DesktopRegistryFile, DamagedLinesCostOnlyThemselves) {
    const std::string text = "next 5\n"
                             "msg C000 good\n"
                             "msg BFFF below%20range\n"  // outside 0xC000-0xFFFF
                             "msg 10000 above\n"         // outside too
                             "msg C001 bad%2\n"          // cut escape
                             "msg C002 bad%ZZ\n"         // not hex
                             "atom C003 0 zero%20refs\n" // an atom without references
                             "atom C004 x name\n"        // references not a number
                             "msg C000 same%20number\n"  // number taken
                             "msg C005 GOOD\n"           // name taken (case ignored)
                             "msg C006\n"                // no name
                             "garbage line\n"
                             "atom C007 2 kept"; // no final newline
    const RegistryTable table = parseRegistry(text);
    EXPECT_EQ(table.nextWindowId, 5u);
    // Of the twelve lines after "next", only the first and last survive. Where a number or name
    // clashes, the earlier line wins.
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_EQ(table.entries[0].name, "good");
    EXPECT_EQ(table.entries[1].name, "kept");
    EXPECT_EQ(table.entries[1].references, 2u);
    EXPECT_EQ(parseRegistry(std::string(300, 'z')).entries.size(), 0u);
    // One byte over the name limit drops the line.
    EXPECT_EQ(parseRegistry("msg C000 " + std::string(256, 'n') + "\n").entries.size(), 0u);
}

TEST(DesktopRegistryFile, LookupIgnoresOnlyAsciiLetterCase) {
    RegistryTable table;
    table.entries.push_back({Kind::Message, 0xC000, 0, "wm_KTAppGetID"});
    // Bytes C9 and E9 are the two cases of one letter in Latin-1. They must stay different,
    // although the ASCII letters before them match in either case.
    table.entries.push_back({Kind::Atom, 0xC001, 1, "caf\xC9"});
    EXPECT_NE(table.find(Kind::Message, std::string_view("WM_KTAPPGETID")), nullptr);
    // The name exists only as a message, so a search among atoms must miss it.
    EXPECT_EQ(table.find(Kind::Atom, std::string_view("wm_KTAppGetID")), nullptr);
    EXPECT_NE(table.find(Kind::Atom, std::string_view("CAF\xC9")), nullptr);
    EXPECT_EQ(table.find(Kind::Atom, std::string_view("caf\xE9")), nullptr);
    EXPECT_NE(table.find(Kind::Atom, 0xC001u), nullptr);
    // A lookup by number must match the kind as well.
    EXPECT_EQ(table.find(Kind::Message, 0xC001u), nullptr);
}

TEST(DesktopRegistryFile, FreeNumberTakesTheLowestGapAndEndsWhenFull) {
    RegistryTable table;
    EXPECT_EQ(table.freeNumber(), 0xC000u);
    table.entries.push_back({Kind::Message, 0xC000, 0, "a"});
    table.entries.push_back({Kind::Atom, 0xC002, 1, "b"});
    // A message holds C000 and an atom holds C002, so the gap at C001 is found only if both kinds
    // are counted.
    EXPECT_EQ(table.freeNumber(), 0xC001u);
    table.entries.clear();
    // This takes all 16384 numbers from C000 to FFFF. The counter is 32 bits wide, since a 16-bit
    // one would wrap to 0 after FFFF and never end the loop.
    for (std::uint32_t n = desktop::kFirstRegisteredNumber; n <= desktop::kLastRegisteredNumber;
         ++n)
        table.entries.push_back({Kind::Message, n, 0, std::to_string(n)});
    EXPECT_FALSE(table.freeNumber().has_value());
}
