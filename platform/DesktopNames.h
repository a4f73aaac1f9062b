// How the desktop compares the names of registered messages, atoms and window classes.
#pragma once

#include "util/Util.h"

namespace desktop {

// True when `a` and `b` are equal with only the letters a-z compared without regard to case;
// every other byte is compared exactly, whatever the process locale. Never throws.
using util::equalsIgnoringAsciiCase;

} // namespace desktop
