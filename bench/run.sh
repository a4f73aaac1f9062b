#!/bin/sh
# Runs every benchmark part (bench/*/run.sh) against the build tree given, printing ratios
# against baselines measured in the same run.
set -eu
build=${1:-build}
cd "$(dirname "$0")/.."
status=0
for part in bench/*/run.sh; do
    [ -x "$part" ] || continue
    echo "== $(dirname "$part" | xargs basename)"
    "$part" "$build" || status=1
done
exit $status
