#!/usr/bin/env python3
"""Runs clang's semantic checks (lock annotations among them, as errors) on
every translation unit of a clang build without generating code, except the
units the build has compiled already.

usage: syntax_check.py BUILD_DIR JOBS [COMPILED_OBJECT ...]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def main():
    build_dir, jobs = sys.argv[1], int(sys.argv[2])
    compiled = {os.path.normpath(os.path.join(build_dir, o)) for o in sys.argv[3:]}
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    commands = []
    for e in entries:
        args = shlex.split(e["command"])
        out = None
        kept = []
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                if a == "-o":
                    out = None  # filled below
                skip = True
                continue
            if a in ("-MD", "-MMD"):
                continue
            kept.append(a)
        for i, a in enumerate(args):
            if a == "-o" and i + 1 < len(args):
                out = os.path.normpath(os.path.join(e["directory"], args[i + 1]))
        if out in compiled:
            continue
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
    print(f"clang checks: {len(commands)} units, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
