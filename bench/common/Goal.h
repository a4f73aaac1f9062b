// How every benchmark states a goal, so that `make bench` reads the same in every part: the
// figure, then "(goal <= LIMIT) met" or "(goal <= LIMIT) NOT met".
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// "(goal <= 1.50x) met" when `value` is at most `limit`, else "(goal <= 1.50x) NOT met";
// `unit` follows the limit. Never throws but std::bad_alloc.
inline std::string GoalAtMost(double value, double limit, const char* unit = "x") {
    char text[80];
    std::snprintf(text, sizeof text, "(goal <= %.2f%s) %s", limit, unit,
                  value <= limit ? "met" : "NOT met");
    return text;
}

} // namespace bench
