#!/bin/sh
# Client benchmarks against the build tree given: prints the three figures with their
# baselines. BENCH_CLIENT_ROWS sets the demo table's size (default 200000).
set -eu
build=${1:-build}
exec "$build/bench/client/bench_client" "${BENCH_CLIENT_ROWS:-200000}"
