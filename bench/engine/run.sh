#!/bin/sh
# Runs the engine benchmark from the build tree given (default build/). It needs the sqlite3
# command-line shell for its baselines, and about 1 GB of free space in $TMPDIR.
set -eu
build=${1:-build}
exec "$build/bench/engine/engine_bench"
