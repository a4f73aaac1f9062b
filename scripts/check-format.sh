#!/bin/sh
# Fails when a tracked C++ file is not formatted as .clang-format says; `make format` fixes it.
set -eu
cd "$(dirname "$0")/.."
if ! git ls-files --error-unmatch CMakeLists.txt >/dev/null 2>&1; then
    echo "check-format: $(pwd) is not a git checkout, so its tracked files are unknown" >&2
    exit 1
fi
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror; then
    echo "check-format: the files above are not formatted as .clang-format says; run make format" >&2
    exit 1
fi
echo "format: ok"
