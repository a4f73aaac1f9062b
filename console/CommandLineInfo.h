// The two options that print something instead of opening the window: --help and --version.
#pragma once

#include <optional>

// When the first argument is "--help" (or "-h") or "--version", prints the usage or the
// version on standard output and returns the exit code (0, or 1 when standard output cannot be
// written); otherwise returns nothing and prints nothing. Runs before anything else of the
// start-up sequence: no window, no application object, no hand-over to a running instance.
// Throws nothing.
std::optional<int> PrintCommandLineInfo(int argc, char** argv) noexcept;
