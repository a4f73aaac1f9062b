#!/bin/sh
# A short run of every libFuzzer target built in the fuzz tree: each gets a few seconds,
# starting from its seed corpus in fuzz/corpus/<target>/ when there is one. The targets run
# side by side (each is one thread), so the whole takes about as long as one of them.
set -eu
tree=${1:-build/fuzz-tree}
seconds=${FUZZ_SECONDS:-10}

run_one() {
    target=$1
    report=$2
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds="fuzz/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
    if "$target" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
        echo "fuzz: $name: ok (${seconds}s)" >"$report"
        status=0
    else
        { echo "fuzz: $name: FAILED"; tail -n 40 "$work.log"; } >"$report"
        status=1
    fi
    rm -rf "$work" "$work.log"
    return $status
}

# Each run writes its own report, printed once all have ended, so that their lines never mix.
reports=$(mktemp -d)
pids=""
for target in "$tree"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    run_one "$target" "$reports/$(basename "$target")" &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
for report in "$reports"/*; do
    [ -f "$report" ] || continue
    if grep -q ': FAILED$' "$report"; then cat "$report" >&2; else cat "$report"; fi
done
rm -rf "$reports"
exit $status
