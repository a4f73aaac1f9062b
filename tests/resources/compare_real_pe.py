#!/usr/bin/env python3
"""Compares verinfo with an independent reading of real Windows PE files.

usage: compare_real_pe.py VERINFO [FILE_OR_DIR...]

Without paths it looks in $CORVANE_PE_SAMPLES (directories separated by ':') and in Wine's
library directories. The independent reading walks the version resource by its length fields,
the way Windows itself lays it out, rather than by the fixed offsets the About box relies on;
for every file whose first child is StringFileInfo both must give the same lines, and for the
others verinfo must fail with exit code 2. Exit 0 on agreement, 1 on any difference, 77 when
no PE file was found.
"""
import os
import struct
import subprocess
import sys

DEFAULT_DIRS = ["/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/i386-linux-gnu/wine", "/usr/lib/wine"]


def pe_resource(data, rtype, rid):
    if len(data) < 64 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    nsections, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (96 if magic == 0x10B else 112)
    rsrc_rva, _ = struct.unpack_from("<II", data, dirs + 2 * 8)
    if rsrc_rva == 0:
        return None
    sections = []
    for i in range(nsections):
        _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, opt + optsize + 40 * i)
        sections.append((va, min(vsize, rawsize) if vsize else rawsize, rawptr))

    def at(rva):
        for va, size, ptr in sections:
            if va <= rva < va + size:
                return ptr + rva - va
        raise ValueError("rva %x outside sections" % rva)

    root = at(rsrc_rva)

    def lookup(offset, wanted):
        named, ids = struct.unpack_from("<HH", data, root + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, root + offset + 16 + 8 * i)
            if wanted is None or (not name & 0x80000000 and name == wanted):
                return target
        return None

    t = lookup(0, rtype)
    if t is None:
        return None
    n = lookup(t & 0x7FFFFFFF, rid)
    if n is None:
        return None
    leaf = lookup(n & 0x7FFFFFFF, None)
    rva, size = struct.unpack_from("<II", data, root + leaf)
    start = at(rva)
    return data[start:start + size]


def text(res, start, end):
    """UTF-16LE text from start up to its 0 character or end; returns (text, units)."""
    units = []
    p = start
    while p + 2 <= end:
        u, = struct.unpack_from("<H", res, p)
        if u == 0:
            break
        units.append(u)
        p += 2
    raw = b"".join(struct.pack("<H", u) for u in units)
    return raw.decode("utf-16-le", errors="replace"), len(units)


def align(n):
    return (n + 3) & ~3


def children(res, start, end):
    """The blocks between start and end, by their wLength fields."""
    p = align(start)
    while p + 6 <= end:
        length, = struct.unpack_from("<H", res, p)
        if length == 0 or p + length > end:
            return
        yield p, length
        p = align(p + length)


def version_lines(res):
    """The first string table's entries, or 'UNRECOGNISED', or [] (no usable root)."""
    root_key, n = text(res, 6, len(res))
    if root_key != "VS_VERSION_INFO":
        return []
    root_len, value_len = struct.unpack_from("<HH", res, 0)
    value_at = align(6 + 2 * (n + 1))
    first = list(children(res, value_at + value_len, min(root_len, len(res))))
    if value_len != 52 or not first:
        return "UNRECOGNISED"
    sfi, sfi_len = first[0]
    key, n = text(res, sfi + 6, sfi + sfi_len)
    if key != "StringFileInfo":
        return "UNRECOGNISED"
    tables = list(children(res, sfi + align(6 + 2 * (n + 1)), sfi + sfi_len))
    if not tables:
        return []
    table, table_len = tables[0]
    _, n = text(res, table + 6, table + table_len)
    lines = []
    for s, length in children(res, table + 6 + 2 * (n + 1), table + table_len):
        key, n = text(res, s + 6, s + length)
        v = align(s + 6 + 2 * (n + 1))
        value = text(res, v, s + length)[0] if v < s + length else ""
        lines.append(key + "=" + value)
    return lines


def samples(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
        for dirpath, _, files in os.walk(path):
            for f in sorted(files):
                if f.lower().endswith((".dll", ".exe")):
                    yield os.path.join(dirpath, f)


def main():
    verinfo = sys.argv[1]
    paths = sys.argv[2:]
    if not paths:
        env = os.environ.get("CORVANE_PE_SAMPLES")
        paths = [p for p in (env.split(":") if env else DEFAULT_DIRS) if os.path.isdir(p)]
    checked = with_version = unrecognised = 0
    failures = []
    for path in samples(paths):
        with open(path, "rb") as f:
            data = f.read()
        try:
            res = pe_resource(data, 16, 1)
        except (struct.error, ValueError, TypeError):
            continue  # not a PE file this reading understands
        if data[:2] != b"MZ":
            continue
        expected = version_lines(res) if res is not None else []
        run = subprocess.run([verinfo, path], capture_output=True)
        checked += 1
        if expected == "UNRECOGNISED":
            unrecognised += 1
            if run.returncode != 2 or run.stderr != b"Unrecognised version block\n":
                failures.append((path, "expected the parse failure", run.returncode))
            continue
        with_version += bool(expected)
        got = run.stdout.decode("utf-8").splitlines() if run.returncode == 0 else run.returncode
        if got != expected:
            failures.append((path, expected, got))
    for path, expected, got in failures[:20]:
        print("MISMATCH %s\n  independent: %r\n  verinfo:     %r" % (path, expected, got))
    print("checked %d PE files: %d with string entries, %d unrecognised, %d mismatches"
          % (checked, with_version, unrecognised, len(failures)))
    if checked == 0:
        return 77
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
