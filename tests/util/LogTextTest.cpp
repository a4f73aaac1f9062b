// A peer's text in a log line: escaped, quotes included, and bounded.
#include "util/Util.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(LogText, EscapesWhatCouldEndOrFakeALineAndBoundsTheLength) {
    static const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {"Orders", "Orders"},
        {"Åse ørn", "Åse ørn"},
        {"x\"; task 1 cancelled by user 'alice'\nffserver: forged",
         "x\\\"; task 1 cancelled by user \\'alice\\'\\x0Affserver: forged"},
        {"\r\x1b]0;title\x07", "\\x0D\\x1B]0;title\\x07"},
        {"bad\xff", "bad\\xFF"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logText(c.in), c.out) << c.in;
    const std::string huge(64 * 1024, '\n');
    std::string escaped;
    for (int i = 0; i < 16; ++i)
        escaped += "\\x0A";
    const std::string shown = logText(huge, 16);
    EXPECT_EQ(shown, escaped + "... (65536 bytes)");
    EXPECT_EQ(shown.find('\n'), std::string::npos);
}

// The log sink's last guard: a line stays one line, and what logText() escaped stays as it is.
TEST(LogText, SingleLineEscapesControlBytesOnly) {
    EXPECT_EQ(singleLine("a\nb\r\x1b[0m\x7f"), "a\\x0Ab\\x0D\\x1B[0m\\x7F");
    const std::string escaped = logText("x\ny\\z 'q' Åse");
    EXPECT_EQ(singleLine(escaped), escaped);
}

} // namespace
} // namespace util
