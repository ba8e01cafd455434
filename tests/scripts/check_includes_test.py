#!/usr/bin/python3
"""scripts/check-includes.py over tiny trees: each row a tree, the exit
status and the check that must name the fault (None: every check clean)."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes.py")

FLOORS = "floors"
LOOPS = "loops between folders"
POSIX = "POSIX headers"

CASES = [
    ("clean tree", {
        "core/a/a.cpp": '#include "common/b/b.h"\n#include "gen/msg.pb.h"\n#include <QString>\n',
        "common/b/b.h": '#include "platform/c/c.h"\n#include "b_p.h"\n',
        "common/b/b_p.h": "",
        "platform/c/c.h": "#include <unistd.h>\n#include <sys/stat.h>\n",
    }, None),
    ("upward include", {
        "common/b/b.cpp": '#include "core/a/a.h"\n',
        "core/a/a.h": "",
    }, FLOORS),
    ("two-folder loop", {
        "common/a/a.cpp": '#include "common/b/b.h"\n',
        "common/a/a.h": "",
        "common/b/b.cpp": '#include "common/a/a.h"\n',
        "common/b/b.h": "",
    }, LOOPS),
    ("three-folder loop", {
        "common/a/a.cpp": '#include "common/b/b.h"\n',
        "common/a/a.h": "",
        "common/b/b.cpp": '#include "common/c/c.h"\n',
        "common/b/b.h": "",
        "common/c/c.cpp": '#include "common/a/a.h"\n',
        "common/c/c.h": "",
    }, LOOPS),
    ("loop through a bare include", {
        "extensions/x/x.cpp": '#include "y.h"\n',
        "extensions/x/x.h": "",
        "extensions/y/y.h": '#include "extensions/x/x.h"\n',
    }, LOOPS),
    ("POSIX header outside platform", {
        "common/b/b.cpp": "#include <fcntl.h>\n",
    }, POSIX),
]


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for name, tree, failing in CASES:
            with self.subTest(name):
                status, output = run(tree)
                for check in (FLOORS, LOOPS, POSIX):
                    line = next(l for l in output.splitlines() if l.startswith(check))
                    if check == failing:
                        self.assertIn("violation", line, output)
                    else:
                        self.assertTrue(line.endswith("clean"), output)
                self.assertEqual(status, 0 if failing is None else 1, output)

    def test_each_loop_is_named_with_its_includes(self):
        _, output = run(CASES[3][1])
        self.assertIn("loop: src/common/a -> src/common/b -> src/common/c -> src/common/a", output)
        self.assertIn('src/common/c/c.cpp:1: includes "common/a/a.h"', output)


if __name__ == "__main__":
    unittest.main()
