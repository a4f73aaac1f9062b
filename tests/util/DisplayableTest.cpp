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

} // namespace
} // namespace util
