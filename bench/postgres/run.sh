#!/bin/sh
# Runs the PostgreSQL benchmark from the build tree given (default build/) on a throwaway
# cluster of its own (tests/postgres/cluster.sh), stopped again however the run ends. Needs
# psql for its baselines and about 1 GB of free space under /tmp.
set -eu
build=${1:-build}
cluster="$(dirname "$0")/../../tests/postgres/cluster.sh"
state=$(mktemp -u /tmp/corvane-pg-bench.XXXXXX)
trap '"$cluster" stop "$state"' EXIT
"$cluster" start "$state" >/dev/null
"$build/bench/postgres/postgres_bench" "$(cat "$state")"
