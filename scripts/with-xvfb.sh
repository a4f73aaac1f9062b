#!/bin/sh
# Runs a command with a private Xvfb display for the tests that need a real X server.
# The display number comes from Xvfb itself (-displayfd), so parallel runs never collide.
set -eu

fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; rm -rf "$fifo_dir"' EXIT

i=0
while [ ! -s "$fifo_dir/display" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 $xvfb_pid 2>/dev/null; then
        echo "with-xvfb: Xvfb did not start:" >&2
        cat "$fifo_dir/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
DISPLAY=":$(head -n1 "$fifo_dir/display")"
export DISPLAY
"$@"
