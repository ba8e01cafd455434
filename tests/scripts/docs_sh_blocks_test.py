#!/usr/bin/python3
"""Every ```sh block of the README and docs/ is read by a POSIX shell:
`dash -n` parses each one. A block that only bash reads (process
substitution, [[ ]], arrays) is named with its file and line."""

import glob
import os
import re
import shutil
import subprocess
import sys

BLOCK = re.compile(r"^```sh\n(.*?)^```", re.S | re.M)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    dash = shutil.which("dash")
    if not dash:
        print("skipped: no dash to parse the blocks with")
        return 77
    files = sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + [os.path.join(root, "README.md")]
    blocks = failed = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for match in BLOCK.finditer(text):
            blocks += 1
            parsed = subprocess.run([dash, "-n"], input=match.group(1).encode(), capture_output=True)
            if parsed.returncode != 0:
                failed += 1
                line = text.count("\n", 0, match.start()) + 1
                print(f"{os.path.relpath(path, root)}:{line}: the sh block is no POSIX sh: "
                      f"{parsed.stderr.decode().strip()}")
    if blocks == 0:
        print("no sh block found: the test reads the wrong folder")
        return 1
    print(f"{blocks} sh blocks, {failed} refused")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
