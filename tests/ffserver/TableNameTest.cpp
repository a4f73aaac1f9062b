// Table names that could leave the alias directory, and listing patterns.
#include "ffserver/engine/TableName.h"

#include <gtest/gtest.h>

namespace ffserver {

TEST(TableName, RefusesNamesThatCouldLeaveTheDirectory) {
    // The explicit length 7 keeps the NUL inside "Ord\0ers"; built from the literal alone, the
    // string would end at "Ord" and test an ordinary name. The 256 letters are one more than the
    // 255 accepted in the next test.
    const std::string bad[] = {
        "",
        "..",
        ".",
        "../Orders",
        "a..b",
        "sub/Orders",
        "/etc/passwd",
        "sub\\Orders",
        std::string("Ord\0ers", 7),
        "Ord\ners",
        "Ord\ters",
        "\x1b[31m",
        "Ord\x7f",
        std::string(256, 'a'),
    };
    for (const auto& name : bad)
        EXPECT_EQ(validateTableName(name), kInvalidName) << "'" << name << "'";
}

TEST(TableName, AcceptsOrdinaryNames) {
    const std::string good[] = {"Orders",  "order lines",         "Ordre-2024", "æøå",
                                ".hidden", std::string(255, 'a'), "a.b"};
    for (const auto& name : good)
        EXPECT_EQ(validateTableName(name), kOk) << name;
}

TEST(TableName, PatternsIgnoreCaseAndUseWildcards) {
    // A pattern must cover the whole name: "Ord?" uses up "Orde" and leaves "rs", and the "?" in
    // "Orders?" finds no character left. The last name holds no c, so it cannot match, but a
    // matcher that backtracked through every star would try a huge number of splits before giving
    // up.
    const struct {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Orders", "", true},
        {"Orders", "*", true},
        {"Orders", "orders", true},
        {"Orders", "ORD*", true},
        {"Orders", "*ers", true},
        {"Orders", "Ord?rs", true},
        {"Orders", "Ord?", false},
        {"Orders", "Inv*", false},
        {"Orders", "*r*r*", true},
        {"Orders", "O*s*", true},
        {"Ord", "Ord*", true},
        {"Orders", "Orders?", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesTablePattern(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

} // namespace ffserver
