#!/bin/sh
# Console benchmarks against the build tree given: start-up time and memory against a bare Qt
# Widgets program, and an alias run of a demo alias over TCP against the server's task times.
# BENCH_CONSOLE_ROWS sets the largest demo table's size (default 200000).
set -eu
build=${1:-build}
"$build/bench/console/console_startup_bench" "$build/bench/console/console_startup_corvane" \
    "$build/bench/console/console_bare_widgets"
exec "$build/bench/console/console_alias_run_bench" "$build/ffserver" "${BENCH_CONSOLE_ROWS:-200000}"
