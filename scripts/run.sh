#!/bin/sh
# Opens Corvane from the build tree.
set -eu
cd "$(dirname "$0")/.."
exec ./build/corvane "$@"
