#!/usr/bin/env python3
"""Tests of check_layers.py on small source trees made for each case."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def make_tree(root, files):
    """files: path -> list of quoted includes; every included file exists
    but those under missing/."""
    wanted = dict(files)
    for includes in files.values():
        for target in includes:
            if not target.startswith("missing/"):
                wanted.setdefault(target, [])
    for path, includes in wanted.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n#include <string>\n")
            for target in includes:
                f.write(f'#include "{target}"\n')


class CheckLayersTest(unittest.TestCase):
    CASES = [
        # (name, files, expected problem texts (substrings), in order)
        ("same subsystem, other folder", {"api/a.cc": ["discovery/d.h"]}, []),
        ("a lower subsystem", {"routes/r.cc": ["db/d.h", "api/a.h", "models/m.h"]}, []),
        ("a higher subsystem", {"db/d.cc": ["api/a.h"]},
         ['src/db/d.cc:3: subsystem 2 includes subsystem 3: "api/a.h"']),
        ("a test helper counts as its folder", {"setup/x_test.cc": ["routes/testing/w.h"]},
         ["subsystem 1 includes subsystem 6"]),
        ("the revision clock sits below the online status",
         {"repos/clock.cc": ["repos/api/online.h"]}, ["subsystem 2 includes subsystem 3"]),
        ("the longest prefix decides", {"repos/api/x.cc": ["repos/clock.h", "repos/db/r.h"]}, []),
        ("the database set-up belongs to the store",
         {"setup/db_setup.cc": ["db/d.h", "migrations/m.h"], "setup/other.cc": ["db/d.h"]},
         ['src/setup/other.cc:3: subsystem 1 includes subsystem 2: "db/d.h"']),
        ("start-up code includes anything",
         {"main/main.cc": ["routes/r.h"], "setup/servers.cc": ["routes/r.h"],
          "setup/servers_test.cc": ["routes/testing/w.h"],
          "main/testing/test_timings.h": ["discovery/d.h"],
          "main/testing/service_instance.cc": ["db/testing/server.h"]}, []),
        ("start-up code sits above the top",
         {"routes/r.cc": ["setup/servers.h"], "setup/recovery.cc": ["main/testing/test_timings.h"]},
         ['subsystem 6 includes start-up code: "setup/servers.h"',
          'subsystem 1 includes start-up code: "main/testing/test_timings.h"']),
        ("a test may include the program launcher, nothing else may",
         {"discovery/x_test.cc": ["main/testing/service_instance.h"],
          "discovery/x.cc": ["main/testing/service_instance.h"],
          "discovery/y_test.cc": ["main/testing/test_timings.h"]},
         ['src/discovery/x.cc:3: subsystem 3 includes start-up code',
          'src/discovery/y_test.cc:3: subsystem 3 includes start-up code']),
        ("a folder in no subsystem", {"newthing/n.cc": ["models/m.h"]},
         ["src/newthing: folder in no subsystem"]),
        ("a cycle within one subsystem",
         {"api/a.cc": ["repos/api/o.h"], "repos/api/o.cc": ["api/testing/p.h"]},
         ["include cycle between folders: api -> repos/api (src/api/a.cc:3), "
          "repos/api -> api (src/repos/api/o.cc:3)"]),
        ("a folder's testing/ and internal/ are the folder",
         {"net/a.cc": ["net/internal/b.h", "net/testing/c.h"], "net/internal/b.cc": ["net/a.h"],
          "net/testing/c.cc": ["net/a.h"]}, []),
        ("an include of no file under src/ is ignored", {"db/d.cc": ["missing/x.h"]}, []),
    ]

    def test_cases(self):
        for name, files, expected in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                problems = check_layers.check(root)
                self.assertEqual(len(expected), len(problems), problems)
                for want, got in zip(expected, problems):
                    self.assertIn(want, got)

    def test_every_folder_of_the_tree_is_mapped(self):
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
        unmapped = [p for p in check_layers.check(src) if "folder in no subsystem" in p]
        self.assertEqual([], unmapped)


if __name__ == "__main__":
    unittest.main()
