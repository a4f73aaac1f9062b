// The width of names on a terminal, for the columns of `ffserver tasks`.
#include "util/Util.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(TextWidth, TableOfTexts) {
    const struct {
        std::string_view text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"Orders", 6},
        {"Sequential Access Index", 23},
        {"Caf\xC3\xA9", 4},              // é: two bytes, one column
        {"Cafe\xCC\x81", 4},             // e and a combining acute accent
        {"\xE8\xA8\x82\xE5\x96\xAE", 4}, // 訂單: two wide characters
        {"\xEF\xBC\xA1", 2},             // Ａ: fullwidth
        {"\xF0\x9F\x93\xA6", 2},         // 📦: an emoji
        {"Caf\xE9", 4},                  // Latin-1 é, not UTF-8: one column for the byte
        {"\xE8\xA8", 2},                 // a cut sequence: one column a byte
        {"\xC0\xAF", 2},                 // an overlong '/': not a character
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayWidth(c.text), c.width) << '"' << c.text << '"';
}

TEST(TextWidth, PaddingCountsColumnsNotBytes) {
    EXPECT_EQ(paddedToWidth("\xE8\xA8\x82", 4), "\xE8\xA8\x82  ");
    EXPECT_EQ(paddedToWidth("Caf\xC3\xA9", 5), "Caf\xC3\xA9 ");
    EXPECT_EQ(paddedToWidth("longer", 3), "longer");
}

} // namespace
} // namespace util
