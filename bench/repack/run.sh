#!/bin/sh
# Runs the online pack benchmark from the build tree given (default build/) on a throwaway
# cluster of its own (tests/postgres/cluster.sh), stopped again however the run ends. Needs
# pgbench and about 2 GB of free space under /tmp.
set -eu
build=${1:-build}
cluster="$(dirname "$0")/../../tests/postgres/cluster.sh"
state=$(mktemp -u /tmp/corvane-pg-repack.XXXXXX)
trap '"$cluster" stop "$state"' EXIT
"$cluster" start "$state" >/dev/null
"$build/bench/repack/repack_bench" "$(cat "$state")"
