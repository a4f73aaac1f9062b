// How the desktop compares the names of registered messages, atoms and window classes.
#pragma once

#include <string_view>

namespace desktop {

// True when `a` and `b` are equal with only the letters a-z compared without regard to case;
// every other byte is compared exactly. Never throws.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

} // namespace desktop
