#!/bin/sh
# Builds the Debian package into a temporary directory, checks what it holds and what lintian
# desktop-file-validate and appstreamcli validate say of it, unpacks it into a temporary root
# and runs the programs from there: `corvane --help` and `--version` (no display needed),
# `ffserver --help`, `ffserver demo` into a temporary directory, and verinfo on each stripped
# program (which must keep its ".rsrc" section).
#
#   package_test.sh CPACK CPACK_CONFIG VERSION
set -eu

cpack=$1
config=$2
version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command; on failure shows its output and fails with the message.
run() {
    what=$1
    shift
    if ! "$@" >"$work/out" 2>&1; then
        cat "$work/out" >&2
        fail "$what"
    fi
}

run "cpack could not build the package" "$cpack" --config "$config" -B "$work/out-dir" -G DEB
set -- "$work"/out-dir/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    fail "expected one .deb in $work/out-dir, found: $*"
fi
deb=$1
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "corvane_${version}_${arch}.deb" ] ||
    fail "package named $(basename "$deb"), not corvane_${version}_${arch}.deb"

# The control fields: the version, dependencies from the shared libraries, the conffile.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libsqlite3-0 libsodium23 adduser; do
    case ", $depends," in
    *", $lib "* | *", $lib,"*) ;;
    *) fail "Depends lacks $lib: $depends" ;;
    esac
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/corvane/ffserver.conf "$work/control/conffiles" ||
    fail "/etc/corvane/ffserver.conf is not a conffile"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
    run "maintainer script $script has a syntax error" sh -n "$work/control/$script"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for path in \
    usr/bin/corvane usr/bin/ffserver usr/bin/verinfo \
    usr/share/applications/corvane.desktop \
    usr/share/metainfo/org.example.corvane.metainfo.xml \
    usr/share/icons/hicolor/48x48/apps/corvane.png \
    usr/share/icons/hicolor/scalable/apps/corvane.svg \
    usr/share/bash-completion/completions/ffserver \
    usr/share/man/man1/corvane.1.gz usr/share/man/man1/ffserver.1.gz \
    usr/share/man/man1/verinfo.1.gz \
    lib/systemd/system/ffserver.service etc/corvane/ffserver.conf \
    usr/share/doc/corvane/copyright usr/share/doc/corvane/changelog.gz; do
    [ -f "$root/$path" ] || fail "the package lacks /$path"
done
grep -qx 'ExecStart=/usr/bin/ffserver serve --config /etc/corvane/ffserver.conf' \
    "$root/lib/systemd/system/ffserver.service" ||
    fail "the unit does not start the packaged ffserver with /etc/corvane/ffserver.conf"

run "desktop-file-validate refuses the desktop entry" \
    desktop-file-validate "$root/usr/share/applications/corvane.desktop"
run "appstreamcli refuses the AppStream metadata" \
    appstreamcli validate --no-net "$root/usr/share/metainfo/org.example.corvane.metainfo.xml"
run "the bash completion has a syntax error" bash -n "$root/usr/share/bash-completion/completions/ffserver"
head -n 1 "$root/usr/share/doc/corvane/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
for page in corvane ffserver; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q PostgreSQL ||
        fail "man $page does not mention PostgreSQL aliases"
done
dpkg-deb -f "$deb" Description | grep -q PostgreSQL ||
    fail "the package description does not mention PostgreSQL aliases"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>"$work/man-warnings" >/dev/null ||
        fail "man cannot format $page"
    if [ -s "$work/man-warnings" ]; then
        cat "$work/man-warnings" >&2
        fail "man warns about $(basename "$page")"
    fi
done

# lintian: no errors. Its warnings and notes are printed for whoever reads the log.
if ! lintian --fail-on error --info "$deb" >"$work/lintian" 2>&1; then
    cat "$work/lintian" >&2
    fail "lintian reports errors"
fi
grep -v '^running with root privileges' "$work/lintian" || true
# The programs are built hardened: full RELRO with immediate binding, fortified libc calls.
if grep -E 'hardening-no-(bindnow|relro|fortify-functions|pie)' "$work/lintian" >&2; then
    fail "lintian finds a program built without hardening"
fi

# The programs from the unpacked root. Stripped, each keeps its version resource.
for program in corvane ffserver verinfo; do
    binary=$root/usr/bin/$program
    if readelf -S "$binary" | grep -q '\.symtab'; then
        fail "/usr/bin/$program is not stripped"
    fi
    "$root/usr/bin/verinfo" "$binary" >"$work/verinfo" 2>&1 ||
        fail "verinfo failed on /usr/bin/$program: $(cat "$work/verinfo")"
    for entry in "OriginalFilename=$program" "FileVersion=$version" "ProductName=Corvane"; do
        grep -qx "$entry" "$work/verinfo" ||
            fail "/usr/bin/$program has no $entry in its version resource: $(cat "$work/verinfo")"
    done
done

# --help and --version print and exit without a display to open a window on.
run "corvane --help failed" env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/corvane" --help
grep -q '^usage: corvane' "$work/out" || fail "corvane --help printed no usage: $(cat "$work/out")"
run "corvane --version failed" env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/corvane" --version
grep -qx "corvane $version" "$work/out" || fail "corvane --version printed: $(cat "$work/out")"

run "ffserver --help failed" "$root/usr/bin/ffserver" --help
grep -q '^usage: ffserver' "$work/out" || fail "ffserver --help printed no usage: $(cat "$work/out")"

run "ffserver demo failed" "$root/usr/bin/ffserver" demo "$work/demo" --tables 3 --rows 2000
set -- "$work"/demo/*.ffdb
if [ $# -ne 3 ] || [ ! -f "$1" ]; then
    fail "ffserver demo did not write three tables into $work/demo: $*"
fi
for table in "$@"; do
    [ "$(sqlite3 "$table" 'PRAGMA integrity_check')" = ok ] ||
        fail "the demo table $table fails its integrity check"
done

# The shipped server configuration is one the packaged server reads; an alias added to a
# copy of it is listed.
cp "$root/etc/corvane/ffserver.conf" "$work/ffserver.conf"
run "ffserver alias add on the shipped configuration failed" \
    "$root/usr/bin/ffserver" alias add Demo "$work/demo" --config "$work/ffserver.conf"
run "ffserver alias list failed" "$root/usr/bin/ffserver" alias list --config "$work/ffserver.conf"
grep -q "Demo" "$work/out" || fail "the added alias is not listed: $(cat "$work/out")"

echo "package $(basename "$deb") checked"
