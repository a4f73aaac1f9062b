// Trimming a word read from a configuration line.
#include "util/Util.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Trim, TableOfLines) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"alias", "alias"},
        {"  alias = x \t\r", "alias = x"},
        {"\tinner  blanks\tstay ", "inner  blanks\tstay"},
        {"\v\fx\f", "\v\fx\f"}, // only space, tab, CR and LF are blanks here
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmed(c.in), c.out) << '"' << c.in << '"';
}

} // namespace
} // namespace util
