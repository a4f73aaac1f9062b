#!/bin/sh
# Installs the Debian packages Corvane needs to build, run and test.
# Quiet when everything is present; runs apt-get update only when something is missing.
set -eu

PACKAGES="
build-essential
cmake
ninja-build
ccache
python3
pkg-config
qt6-base-dev
libgl-dev
libsqlite3-dev
sqlite3
libsodium-dev
libpq-dev
postgresql
postgresql-15-repack
locales
libasio-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
clang
clang-format
libclang-rt-14-dev
libxcb1-dev
xvfb
xauth
x11-utils
x11-apps
fonts-wine
fonts-liberation
dpkg-dev
lintian
desktop-file-utils
appstream
man-db
valgrind
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "setup: installing:$missing" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
