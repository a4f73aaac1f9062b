#!/bin/sh
# Runs the engine benchmark from the build tree given (default build/). It needs the sqlite3
# command-line shell for its baselines, and about 2 GB of free space in $TMPDIR (the
# 4,000,000-row case: a 570 MB table, its copy and the pack's new file). It takes about six
# minutes on a 2-core machine, two of them writing the 4,000,000-row table.
set -eu
build=${1:-build}
exec "$build/bench/engine/engine_bench"
