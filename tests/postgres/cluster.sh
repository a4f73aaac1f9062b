#!/bin/sh
# A throwaway PostgreSQL 15 cluster for one test run.
#
#   cluster.sh start STATEFILE   initdb into a fresh directory under /tmp, start it listening
#                                only on a Unix socket in that directory (no TCP), and write
#                                the directory's path into STATEFILE
#   cluster.sh stop STATEFILE    stop it (immediately) and remove the directory
#   cluster.sh ctl STATEFILE stop|restart
#                                stop it (fast) or restart it, keeping its directory
#
# The server's programs are those in $PG_BIN, else those of the installed PostgreSQL 15, else
# of the newest PostgreSQL installed.
#
# initdb refuses to run as root: as root the cluster belongs to the `postgres` user, and its
# directory lies under /tmp, which that user can reach wherever the checkout is.
set -eu
action=$1
state=$2
bin=${PG_BIN:-}
if [ -z "$bin" ]; then
    for candidate in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
        if [ -x "$candidate/pg_ctl" ]; then
            bin=$candidate
            break
        fi
    done
    [ -n "$bin" ] || { echo "no PostgreSQL server installed (pg_ctl not found)" >&2; exit 1; }
fi
# The state file is named relative to where we were started; keep it so across the cd below.
case "$state" in /*) ;; *) state=$(pwd)/$state ;; esac
# The postgres user may not be able to enter the directory we were started in.
cd /tmp

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

case "$action" in
start)
    if [ -f "$state" ]; then
        # A cluster of an earlier run that was never stopped: stop it first.
        "$0" stop "$state" || true
    fi
    dir=$(mktemp -d /tmp/corvane-pg.XXXXXX)
    chmod 0755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c port=5432 -c fsync=off -c max_connections=200" \
        start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "$dir" >"$state"
    echo "postgres cluster at $dir"
    ;;
stop)
    [ -f "$state" ] || exit 0
    dir=$(cat "$state")
    rm -f "$state"
    case "$dir" in /tmp/corvane-pg.*) ;; *) echo "not ours: $dir" >&2; exit 1 ;; esac
    [ -d "$dir/data" ] && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
ctl)
    dir=$(cat "$state")
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w "$3" >/dev/null
    ;;
*)
    echo "usage: $0 start|stop STATEFILE | ctl STATEFILE stop|restart" >&2
    exit 2
    ;;
esac
