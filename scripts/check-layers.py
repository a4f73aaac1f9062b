#!/usr/bin/env python3
"""Fails when a file includes a project header of a library its target does not link.

Every library publishes the project root as its include directory, so the compiler alone
would let any file that links `util` include any header of the tree. This check holds the
layers to the link graph instead: a header belongs to the targets whose sources share its
folder, and a file may include it only when one of those targets is its own or one its
target depends on (directly or through others).

It reads the build tree's CMake file API reply (the Makefile asks for it before configuring)
and the sources as they are on disk. Usage: check-layers.py BUILD_DIR
"""

import glob
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def load_codemodel(build_dir):
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        sys.exit(f"check-layers: no CMake file API reply in {reply}; configure with the "
                 "codemodel-v2 query in place (make configure does)")
    with open(indexes[-1]) as f:
        index = json.load(f)
    model = next(o for o in index["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model["jsonFile"])) as f:
        codemodel = json.load(f)
    source_root = codemodel["paths"]["source"]
    targets = {}
    for entry in codemodel["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            target = json.load(f)
        targets[target["id"]] = target
    return source_root, targets


def closure(targets, start):
    seen, todo = set(), [start]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        todo.extend(d["id"] for d in targets[current].get("dependencies", []))
    return seen


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-layers.py BUILD_DIR")
    source_root, targets = load_codemodel(sys.argv[1])

    # Which targets own each folder, and which project files each target compiles.
    owners = {}
    listed = {}  # headers a target names among its sources belong to that target alone
    files_of = {}
    for target_id, target in targets.items():
        files = []
        for source in target.get("sources", []):
            path = source["path"]
            if os.path.isabs(path) or path.startswith("build"):
                continue  # generated (moc, resources): not written by hand
            if not path.endswith((".cpp", ".c", ".h")):
                continue
            files.append(path)
            if path.endswith(".h"):
                listed.setdefault(path, set()).add(target_id)
            else:
                owners.setdefault(os.path.dirname(path), set()).add(target_id)
        files_of[target_id] = files

    def owners_of(header):
        return listed.get(header) or owners.get(os.path.dirname(header), set())

    # A source must keep to the links of every target that compiles it. A header is compiled
    # as part of whichever source includes it, but it is written for its own library: it
    # keeps to the links of one of the targets it belongs to.
    checked = {}
    for target_id, files in files_of.items():
        for path in files:
            if not path.endswith(".h"):
                checked.setdefault(path, (set(), all))[0].add(target_id)
    headers = set(listed)
    for folder in owners:
        headers.update(os.path.relpath(h, source_root)
                       for h in glob.glob(os.path.join(source_root, folder, "*.h")))
    consumers = {}
    for target_id, target in targets.items():
        for dependency in target.get("dependencies", []):
            consumers.setdefault(dependency["id"], set()).add(target_id)
    for header in headers:
        header_owners = owners_of(header)
        # CMake records no links of its own for a header-only (INTERFACE) library: its
        # headers are held to the links of every target that uses it.
        if header_owners and all(targets[o]["type"] == "INTERFACE_LIBRARY" for o in header_owners):
            users = set().union(*(consumers.get(o, set()) for o in header_owners))
            checked[header] = (users, all)
        else:
            checked[header] = (header_owners, any)

    reach = {t: closure(targets, t) for t in targets}
    failures = []
    for path, (users, rule) in sorted(checked.items()):
        try:
            with open(os.path.join(source_root, path), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        for included in INCLUDE.findall(text):
            if "/" not in included or not os.path.exists(os.path.join(source_root, included)):
                continue  # not a project header named from the root
            header_owners = owners_of(included)
            if not header_owners:
                failures.append(f"{path}: includes {included}, which no target builds or lists")
                continue
            if not rule(header_owners & reach[user] for user in users):
                names = ", ".join(sorted(targets[o]["name"] for o in header_owners))
                users_named = ", ".join(sorted(targets[u]["name"] for u in users))
                failures.append(f"{path}: includes {included} ({names}), which {users_named} "
                                f"does not link")
    if failures:
        print("Layer check: includes across the link graph:", file=sys.stderr)
        for failure in sorted(set(failures)):
            print("  " + failure, file=sys.stderr)
        sys.exit(1)
    print(f"Layers: ok ({len(checked)} files)")


if __name__ == "__main__":
    main()
