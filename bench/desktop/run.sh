#!/bin/sh
# Desktop bus benchmarks against the build tree given: a sent message against a raw Unix socket
# round trip, and the start-up check against plain enumeration. BENCH_DESKTOP_WINDOWS sets the
# number of windows searched (default 20).
set -eu
build=${1:-build}
exec "$build/bench/desktop/bench_desktop" "${BENCH_DESKTOP_WINDOWS:-20}"
