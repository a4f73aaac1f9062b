#!/bin/sh
# Runs the space figures' benchmark from the build tree given (default build/) on a throwaway
# cluster of its own (tests/postgres/cluster.sh) and a scratch directory for the demo alias,
# both removed again however the run ends. Needs pgbench and about 1.5 GB free under /tmp.
set -eu
build=${1:-build}
cluster="$(dirname "$0")/../../tests/postgres/cluster.sh"
state=$(mktemp -u /tmp/corvane-space-bench.XXXXXX)
scratch=$(mktemp -d /tmp/corvane-space-bench.XXXXXX)
trap '"$cluster" stop "$state"; rm -rf "$scratch"' EXIT
"$cluster" start "$state" >/dev/null
"$build/bench/space/space_bench" "$(cat "$state")" "$scratch"
