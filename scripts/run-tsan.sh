#!/bin/sh
# The engine, network and client tests under ThreadSanitizer, in a build tree of their own
# (CORVANE_TSAN: only those tests and what they link, -O1 -g). Every report fails the run,
# also one from a process that a test started and killed (an ffserver, the crash helper):
# the reports of every process go to files, which are shown at the end.
set -eu
cd "$(dirname "$0")/.."
tree=${1:-build/tsan}

if [ ! -f "$tree/build.ninja" ]; then
    cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TSAN=ON >/dev/null
fi
cmake --build "$tree" --target ffserver_engine_tests ffserver_net_tests ff_tests

reports="$(cd "$tree" && pwd)/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
TSAN_OPTIONS="suppressions=$(pwd)/scripts/tsan-suppressions.txt:log_path=$reports/report:second_deadlock_stack=1"
export TSAN_OPTIONS
# The run history of the servers and engines the tests start stays in the tree.
XDG_STATE_HOME="$(cd "$tree" && pwd)/test-state"
export XDG_STATE_HOME

status=0
ctest --test-dir "$tree" --output-on-failure -j2 || status=1
for report in "$reports"/report.*; do
    [ -f "$report" ] || continue
    echo "tsan: a report in $report:" >&2
    cat "$report" >&2
    status=1
done
[ $status -eq 0 ] && echo "tsan: ok"
exit $status
