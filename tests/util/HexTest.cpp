// Hexadecimal text for stored keys and directory names.
#include "util/Util.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Hex, BytesRoundTripAndBadTextIsRefused) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xab, 0xff};
    EXPECT_EQ(toHex(bytes, sizeof bytes), "000f10abff");
    EXPECT_EQ(toHex(bytes, 0), "");
    EXPECT_EQ(fromHex("000F10abFF"), std::vector<std::uint8_t>(bytes, bytes + sizeof bytes));
    EXPECT_EQ(fromHex(""), std::vector<std::uint8_t>{});
    // Odd lengths and a non-digit in either half of a pair must give no value. " 00" has three
    // characters, and "0x00" has an even length but fails on its x. The explicit length 2 keeps
    // the NUL in the last text, which a plain literal would cut to "0".
    const std::string_view bad[] = {
        "0", "abc", "0g", "g0", " 00", "0x00", std::string_view("0\0", 2)};
    for (std::string_view text : bad)
        EXPECT_FALSE(fromHex(text).has_value()) << '"' << text << '"';
}

TEST(Hex, DigitValuesAtTheEdgesOfEachRange) {
    // The -1 rows include the ASCII neighbours of the ranges: '/' and ':' around the digits, '@'
    // and 'G' around A-F, '`' and 'g' around a-f.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
                 {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hexDigitValue(c.c), c.value) << "'" << c.c << "'";
}

TEST(Hex, SixteenDigitsKeepLeadingZeros) {
    EXPECT_EQ(hex16(0), "0000000000000000");
    EXPECT_EQ(hex16(0xabc), "0000000000000abc");
    EXPECT_EQ(hex16(0xfedcba9876543210ull), "fedcba9876543210");
}

} // namespace
} // namespace util
