// Names compare the same whatever the process locale: the window code's Qt sets one, and the
// embedded engine runs in that process.
#include "tests/support/TempDir.h"
#include "util/Util.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace util {
namespace {

struct Case {
    std::string a, b;
    bool same;
};

const Case kCases[] = {
    {"", "", true},
    {"Customers", "CUSTOMERS", true},
    {"file", "FILE", true},
    {"Item_9", "iTEM_9", true},
    {"abc", "abd", false},
    {"abc", "abcd", false},
    {"a@", "A`", false}, // '@' and '`' sit one case-distance from 'A'/'a'
    {"[", "{", false},   // so do '[' and '{'
    {std::string("a\0b", 3), std::string("A\0c", 3), false}, // a NUL does not end the name
    {"\xdd", "\xfd", false},                                 // Latin-1 letters are not ASCII
    {"\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9", true},
};

void expectTable() {
    for (const Case& c : kCases) {
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.same)
            << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.same);
        EXPECT_EQ(asciiLowered(c.a) == asciiLowered(c.b), c.same);
    }
    EXPECT_EQ(asciiLowered("MiXeD Case 123 \xc4\xb0"), "mixed case 123 \xc4\xb0");
}

TEST(AsciiCase, TableOfNames) {
    expectTable();
}

// Under a Turkish single-byte locale tolower('I') is the dotless i (0xFD) and strcasecmp
// finds "FILE" and "file" different; the helpers must not follow it.
TEST(AsciiCase, IgnoresATurkishLocale) {
    testing_support::TempDir dir("util-locale");
    const std::string name = "tr_TR.ISO-8859-9";
    const std::string command =
        "localedef -i tr_TR -f ISO-8859-9 '" + (dir.path() / name).string() + "' >/dev/null 2>&1";
    const bool made = std::system(command.c_str()) == 0;
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    const char* set = made ? std::setlocale(LC_ALL, name.c_str()) : nullptr;
    ::unsetenv("LOCPATH");
    if (set == nullptr)
        GTEST_SKIP() << "no Turkish locale could be generated here (localedef and the locales "
                        "package are needed); the table above still holds in the C locale";
    EXPECT_NE(std::tolower('I'), 'i') << "the locale really folds 'I' elsewhere";
    expectTable();
    EXPECT_EQ(asciiLower('I'), 'i');
    std::setlocale(LC_ALL, "C");
}

} // namespace
} // namespace util
