#!/bin/sh
# Opens Corvane from the build tree.
#
# Without a client configuration of the user's own ($CORVANE_FF_CONFIG, or
# ~/.config/corvane/ff.conf), Corvane uses its embedded server, which serves the aliases of
# the configuration `ffserver` uses without --config ($FFSERVER_CONFIG, else
# ~/.config/corvane/ffserver.conf, else the earlier ~/.local/share/corvane/ffserver.conf).
# When there is none, this script first writes a demo alias "Demo" into
# $XDG_DATA_HOME/corvane/demo with `ffserver demo` and registers it there, once.
set -eu
cd "$(dirname "$0")/.."
build="${CORVANE_BUILD_DIR:-build}"

data="${XDG_DATA_HOME:-$HOME/.local/share}/corvane"
client_config="${XDG_CONFIG_HOME:-$HOME/.config}/corvane/ff.conf"
server_config="${FFSERVER_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/corvane/ffserver.conf}"

if [ -z "${CORVANE_FF_CONFIG:-}" ] && [ ! -f "$client_config" ] && [ ! -f "$server_config" ] &&
    [ ! -f "$data/ffserver.conf" ]; then
    echo "run: writing the demo alias into $data/demo (once; takes a few seconds)"
    mkdir -p "$data"
    # Written aside and moved into place, so that an interrupted write is never taken for
    # a finished one.
    if [ ! -d "$data/demo" ]; then
        partial="$data/demo.partial"
        rm -rf "$partial"
        "./$build/ffserver" demo "$partial" >/dev/null
        mv "$partial" "$data/demo"
    fi
    "./$build/ffserver" alias add Demo "$data/demo" --config "$server_config" >/dev/null
fi

exec "./$build/corvane" "$@"
