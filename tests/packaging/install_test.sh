#!/bin/sh
# Installs the Debian package with dpkg into a throwaway overlay of this machine's own
# system, so that the maintainer scripts run for real and nothing reaches the system: the
# overlay is mounted in a private mount namespace, its changes go to a temporary directory,
# and every dpkg call runs chrooted into it. Checks the system user and its directory, that
# the server runs as that user with the shipped configuration and a users file, and that an
# upgrade, a removal and a purge keep what they should.
#
#   install_test.sh CPACK CPACK_CONFIG
#
# Exit 77 (skipped) where it cannot run: not root, or no overlay mounts allowed.
set -eu

if [ "${1:-}" = "--in-namespace" ]; then
    # Second stage, inside the private mount namespace: mount the overlay and run the checks.
    work=$2
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/up,workdir=$work/ovl-work" \
        "$work/merged" 2>"$work/mount-error" || exit 77
    mount --bind /proc "$work/merged/proc"
    mount --rbind /dev "$work/merged/dev"
    exec chroot "$work/merged" /bin/sh /tmp/corvane-install/checks.sh
fi

cpack=$1
config=$2

[ "$(id -u)" -eq 0 ] || {
    echo "skipped: installing a package needs root"
    exit 77
}
unshare --mount true 2>/dev/null || {
    echo "skipped: no private mount namespace here"
    exit 77
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" --config "$config" -B "$work/out-dir" -G DEB >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not build the package" >&2
    exit 1
fi
mkdir -p "$work/up/tmp/corvane-install" "$work/ovl-work" "$work/merged"
cp "$work"/out-dir/*.deb "$work/up/tmp/corvane-install/corvane.deb"

# The checks, run as root inside the chrooted overlay.
cat >"$work/up/tmp/corvane-install/checks.sh" <<'CHECKS'
set -eu
log=/tmp/corvane-install/log
fail() {
    cat "$log" >&2
    echo "FAIL: $*" >&2
    exit 1
}
: >"$log"
# Inside the overlay only: man-db's trigger would rebuild the whole manual index each time.
rm -f /var/lib/man-db/auto-update
# A machine that had the package once still has its user; start from one that never had it.
if getent passwd corvane >/dev/null; then
    echo "skipped: this machine already has a user corvane"
    exit 77
fi

dpkg -i /tmp/corvane-install/corvane.deb >>"$log" 2>&1 || fail "dpkg -i failed"
entry=$(getent passwd corvane) || fail "the install made no user corvane"
uid=$(echo "$entry" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "corvane is not a system user: $entry"
[ "$(echo "$entry" | cut -d: -f6)" = /var/lib/corvane ] || fail "corvane's home: $entry"
[ "$(echo "$entry" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "corvane can log in: $entry"
[ "$(stat -c '%U:%G %a' /var/lib/corvane)" = "corvane:corvane 750" ] ||
    fail "/var/lib/corvane is $(stat -c '%U:%G %a' /var/lib/corvane)"
[ "$(stat -c '%U %a' /etc/corvane/ffserver.conf)" = "root 644" ] ||
    fail "/etc/corvane/ffserver.conf is $(stat -c '%U %a' /etc/corvane/ffserver.conf)"

# The README's steps as root: the alias directory it makes and a new users file go to the
# service's user, and the shipped configuration keeps its comments.
ffserver alias add Sales /var/lib/corvane/sales --config /etc/corvane/ffserver.conf \
    >>"$log" 2>&1 || fail "ffserver alias add as root failed"
[ "$(stat -c '%U:%G' /var/lib/corvane/sales)" = "corvane:corvane" ] ||
    fail "root's alias directory is $(stat -c '%U:%G %a' /var/lib/corvane/sales)"
grep -q '^# The aliases, one line each' /etc/corvane/ffserver.conf ||
    fail "alias add dropped the configuration's comments"
printf 'another-test-password\n' |
    ffserver user add bob --config /etc/corvane/ffserver.conf >>"$log" 2>&1 ||
    fail "ffserver user add as root failed"
[ "$(stat -c '%U %a' /var/lib/corvane/users.db)" = "corvane 600" ] ||
    fail "root's users.db is $(stat -c '%U %a' /var/lib/corvane/users.db)"

# A user added as the service's user, as the documentation says, and the server run as the
# service runs it: it must start with the shipped configuration and that users file.
printf 'a-long-test-password\n' |
    runuser -u corvane -- ffserver user add alice --config /etc/corvane/ffserver.conf \
        >>"$log" 2>&1 || fail "ffserver user add as corvane failed"
[ "$(stat -c '%U %a' /var/lib/corvane/users.db)" = "corvane 600" ] ||
    fail "users.db is $(stat -c '%U %a' /var/lib/corvane/users.db)"
# setpriv becomes the server itself, so that the signal below reaches it and nothing else.
setpriv --reuid=corvane --regid=corvane --init-groups \
    ffserver serve --config /etc/corvane/ffserver.conf --port 0 --no-discovery \
    >/tmp/corvane-install/serve.out 2>>"$log" &
server=$!
tries=0
until grep -q '^listening tcp=127\.0\.0\.1:' /tmp/corvane-install/serve.out; do
    kill -0 "$server" 2>/dev/null || fail "ffserver serve ended at start-up"
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || fail "ffserver serve did not say it listens"
    sleep 0.1
done
kill -TERM "$server"
wait "$server" || fail "ffserver serve did not end cleanly on SIGTERM"

# An upgrade (the same package again) keeps an edited configuration and the users.
echo "# edited by the administrator" >>/etc/corvane/ffserver.conf
dpkg -i /tmp/corvane-install/corvane.deb >>"$log" 2>&1 || fail "reinstalling failed"
grep -q '^# edited by the administrator$' /etc/corvane/ffserver.conf ||
    fail "an upgrade replaced the edited configuration"
[ -f /var/lib/corvane/users.db ] || fail "an upgrade lost the users file"

# Removal takes the programs and keeps the configuration; a purge takes the configuration
# and keeps the data.
dpkg -r corvane >>"$log" 2>&1 || fail "dpkg -r failed"
[ ! -e /usr/bin/ffserver ] || fail "dpkg -r left /usr/bin/ffserver"
[ -f /etc/corvane/ffserver.conf ] || fail "dpkg -r removed the configuration"
dpkg -P corvane >>"$log" 2>&1 || fail "dpkg -P failed"
[ ! -e /etc/corvane/ffserver.conf ] || fail "dpkg -P left the configuration"
[ -f /var/lib/corvane/users.db ] || fail "dpkg -P removed the data under /var/lib/corvane"
echo "installed, ran, upgraded, removed and purged"
CHECKS

set +e
unshare --mount "$0" --in-namespace "$work"
status=$?
set -e
if [ "$status" -eq 77 ] && [ -s "$work/mount-error" ]; then
    echo "skipped: no overlay mount here: $(cat "$work/mount-error")"
fi
exit "$status"
