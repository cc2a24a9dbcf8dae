#!/usr/bin/env python3
"""Checks the layering of src/: every folder belongs to one subsystem
(1, the service core, up to 6, the HTTP API), and a file includes only
files of its own subsystem or a lower one. The folders also form no
include cycle (a folder's testing/ and internal/ count as the folder).

Start-up code wires the subsystems together and may include any of them;
it is main/ (the entry point, its test timing settings and the test
launcher of the built program) and the server set-up that builds the
routers. Start-up code sits above the top subsystem, so no other file may
include it, but for the includes listed in ALLOWED.

usage: check_layers.py [SRC_DIR]   (default: src/ beside this script)
"""
import fnmatch
import os
import re
import sys

# Folder -> subsystem, matched by the longest folder prefix. Folders that
# hold project infrastructure rather than a subsystem's module (bsondoc,
# concurrency, logging, net) sit in the lowest subsystem, since the
# service core uses them.
SUBSYSTEMS = {
    "main": 1,
    "config": 1,
    "setup": 1,
    "models": 1,
    "apperrors": 1,
    "utils": 1,
    "automation": 1,
    "system_status": 1,
    "orbisk": 1,
    "mapdecode": 1,
    "bsondoc": 1,
    "concurrency": 1,
    "logging": 1,
    "net": 1,
    "multipart": 1,
    "db": 2,
    "current_user": 2,
    "repos": 2,  # the revision clock; its subfolders are mapped below
    "repos/db": 2,
    "dbmigrate": 2,
    "migrations": 2,
    "services/media": 2,
    "queues/media": 2,
    "api": 3,
    "repos/api": 3,
    "repos/socket": 3,
    "discovery": 3,
    "messengers": 3,
    "file_uploader": 3,
    "helpers": 3,
    "queues/status": 3,
    "queues": 4,
    "services": 4,
    "contexts": 5,
    "mappers": 5,
    "patcher": 5,
    "routes": 6,
    "listeners": 6,
}

# Files whose subsystem is not their folder's (paths relative to src/).
FILE_SUBSYSTEMS = {
    "setup/db_setup*": 2,  # indexes and migrations
}

# Start-up code, unchecked; the tests of the server set-up build routers too.
STARTUP = [
    "main/*",
    "setup/servers.*",
    "setup/servers_test.cc",
]

# (including file, included file) patterns allowed whatever their subsystems.
ALLOWED = [
    # The launcher starts the built program as a process of its own, so a
    # test that runs the whole service links none of the program's code.
    ("*_test.cc", "main/testing/service_instance.h"),
]

STARTUP_LEVEL = max(SUBSYSTEMS.values()) + 1
SOURCE_SUFFIXES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    return os.path.dirname(path)


def folder_subsystem(folder):
    """The subsystem of `folder` by its longest mapped prefix, or None."""
    parts = folder.split("/") if folder else []
    while parts:
        key = "/".join(parts)
        if key in SUBSYSTEMS:
            return SUBSYSTEMS[key]
        parts.pop()
    return None


def matches(path, patterns):
    return any(fnmatch.fnmatchcase(path, p) for p in patterns)


def subsystem(path):
    """The subsystem of a file (STARTUP_LEVEL for start-up code), or None."""
    if matches(path, STARTUP):
        return STARTUP_LEVEL
    for pattern, number in FILE_SUBSYSTEMS.items():
        if fnmatch.fnmatchcase(path, pattern):
            return number
    return folder_subsystem(folder_of(path))


def module_of(path):
    """The folder a file belongs to, with testing/ and internal/ folded in."""
    parts = folder_of(path).split("/")
    while len(parts) > 1 and parts[-1] in ("testing", "internal"):
        parts.pop()
    return "/".join(parts)


def source_files(src):
    for directory, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), src).replace(os.sep, "/")


def includes(src, path):
    """(line number, included path) of each quoted include of a file under src."""
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and os.path.isfile(os.path.join(src, m.group(1))):
                yield number, m.group(1)


def find_cycle(edges):
    """One cycle of the folder graph as a list of folders, or None."""
    state = {}  # folder -> 1 while on the path, 2 when done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(src):
    """The list of problems found under src, as printable lines."""
    problems = []
    unmapped = set()
    edges = {}
    witness = {}
    for path in source_files(src):
        if subsystem(path) is None:
            unmapped.add(folder_of(path) or ".")
            continue
        if matches(path, STARTUP):
            continue
        own = subsystem(path)
        for line, target in includes(src, path):
            theirs = subsystem(target)
            allowed = any(
                fnmatch.fnmatchcase(path, a) and fnmatch.fnmatchcase(target, b) for a, b in ALLOWED)
            if theirs is not None and theirs > own and not allowed:
                what = "start-up code" if matches(target, STARTUP) else f"subsystem {theirs}"
                problems.append(
                    f"src/{path}:{line}: subsystem {own} includes {what}: \"{target}\"")
            a, b = module_of(path), module_of(target)
            if a != b:
                edges.setdefault(a, set()).add(b)
                witness.setdefault((a, b), f"src/{path}:{line}")
    for folder in sorted(unmapped):
        problems.append(f"src/{folder}: folder in no subsystem (add it to {os.path.basename(__file__)})")
    cycle = find_cycle(edges)
    if cycle:
        steps = ", ".join(f"{a} -> {b} ({witness[(a, b)]})" for a, b in zip(cycle, cycle[1:]))
        problems.append(f"include cycle between folders: {steps}")
    return problems


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(src)
    for p in problems:
        print(p)
    print(f"layer check: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
