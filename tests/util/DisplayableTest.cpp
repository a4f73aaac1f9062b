// Text from outside shown on a terminal or in a log: escaped and bounded.
#include "util/Util.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Displayable, EscapesControlsSeparatorsAndBadBytesAndBoundsTheLength) {
    static const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {"Orders", "Orders"},
        {"Åse ørn", "Åse ørn"},
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"line\nbreak\r\x1b[31m", "line\\x0Abreak\\x0D\\x1B[31m"},
        {"del\x7f", "del\\x7F"},
        {"c1\xc2\x85"
         "end",
         "c1\\u0085end"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"rlo\xe2\x80\xae", "rlo\\u202E"},
        {"bad\xff\xc3", "bad\\xFF\\xC3"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayable(c.in), c.out) << c.in;
    const std::string huge(100 * 1024 * 1024, 'n');
    EXPECT_EQ(displayable(huge, 8), "nnnnnnnn... (104857600 bytes)");
}

// A server's error of several lines keeps its lines; what is in them is escaped.
TEST(Displayable, LinesKeepTheirBreaksAndEscapeTheRest) {
    EXPECT_EQ(displayableLines("Index does not exist.\r\nalias Demo, table \x1b[2JOrders\n"),
              "Index does not exist.\nalias Demo, table \\x1B[2JOrders\n");
    EXPECT_EQ(displayableLines("one line"), "one line");
    EXPECT_EQ(displayableLines(std::string(10, 'x') + "\n" + std::string(10, 'y'), 4),
              "xxxx... (10 bytes)\nyyyy... (10 bytes)");
}

} // namespace
} // namespace util
