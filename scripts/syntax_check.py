#!/usr/bin/env python3
"""Runs clang's semantic checks (lock annotations among them, as errors) on
every translation unit of a clang build without generating code, except the
units the build, or another clang build with the same checks, has compiled
already.

usage: syntax_check.py BUILD_DIR JOBS [COMPILED_OBJECT ...] [--in OTHER_BUILD_DIR COMPILED_OBJECT ...]

Objects name the units compiled: those before any --in are of BUILD_DIR,
those after --in DIR are of DIR (both relative to their build folder or
absolute).
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def output_of(entry):
    args = shlex.split(entry["command"])
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return os.path.normpath(os.path.join(entry["directory"], args[i + 1]))
    return None


SRC_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))


def members(path):
    """The sources a unit compiles: a unity unit's (cmake/lorvanta.cmake
    writes them, one include of a path under src/ a line), or itself."""
    if os.sep + "lv_unity" + os.sep not in path:
        return {path}
    found = set()
    with open(path) as f:
        for line in f:
            if line.startswith('#include "'):
                found.add(os.path.normpath(os.path.join(SRC_DIR, line.split('"')[1])))
    return found


def load_entries(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        return json.load(f)


def compiled_sources(build_dir, args):
    """The source files of the objects named in args, by build folder."""
    groups = {os.path.abspath(build_dir): set()}
    current = groups[os.path.abspath(build_dir)]
    it = iter(args)
    for a in it:
        if a == "--in":
            current = groups.setdefault(os.path.abspath(next(it)), set())
            continue
        current.add(a)
    sources = set()
    for directory, objects in groups.items():
        if not objects:
            continue
        wanted = {os.path.normpath(os.path.join(directory, o)) for o in objects}
        for e in load_entries(directory):
            if output_of(e) in wanted:
                sources |= members(os.path.normpath(os.path.join(e["directory"], e["file"])))
    return sources


def main():
    build_dir, jobs = sys.argv[1], int(sys.argv[2])
    compiled = compiled_sources(build_dir, sys.argv[3:])
    entries = load_entries(build_dir)
    commands = []
    for e in entries:
        if members(os.path.normpath(os.path.join(e["directory"], e["file"]))) <= compiled:
            continue
        args = shlex.split(e["command"])
        kept = []
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-MD", "-MMD"):
                continue
            kept.append(a)
        # ccache in front of the compiler is not needed for a check.
        if os.path.basename(kept[0]) == "ccache":
            kept = kept[1:]
        commands.append((e["file"], e["directory"], kept + ["-fsyntax-only"]))

    failures = []

    def run(item):
        file, directory, cmd = item
        r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0 or "warning:" in r.stderr:
            return (file, r.returncode, r.stderr)
        return None

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for result in pool.map(run, commands):
            if result:
                file, rc, err = result
                sys.stderr.write(err)
                if rc != 0:
                    failures.append(file)
    print(f"clang checks: {len(commands)} units, {len(failures)} failed, {len(compiled)} compiled already")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
