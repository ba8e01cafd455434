#!/usr/bin/python3
"""scripts/check-includes.py over tiny trees: each row a tree, the exit
status and the check that must name the fault (None: every check clean)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes.py")

FLOORS = "floors"
LOOPS = "loops between folders"
SYSTEM = "system headers"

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
    ("system header outside platform", {
        "common/b/b.cpp": "#include <fcntl.h>\n",
    }, SYSTEM),
]

# Each fails the check when a file outside src/platform/ includes it.
SYSTEM_INCLUDES = [
    "<pthread.h>", "<signal.h>", "<csignal>", "<dirent.h>", "<poll.h>",
    "<netinet/in.h>", "<netinet/tcp.h>", "<arpa/inet.h>", "<pwd.h>", "<grp.h>",
    "<syslog.h>", "<fcntl.h>", "<unistd.h>", "<sys/stat.h>", "<sys/socket.h>",
    "<net/if.h>", "<netdb.h>", "<dlfcn.h>", "<sched.h>", "<semaphore.h>",
    "<spawn.h>", "<termios.h>", "<strings.h>", "<malloc.h>", "<endian.h>",
    "<execinfo.h>", "<linux/inotify.h>", "<asm/unistd.h>", "<bits/types.h>",
    "<x86_64-linux-gnu/sys/stat.h>",
    # No src/ file by that name, so the compiler takes the system's.
    '"unistd.h"', '"sys/eventfd.h"',
]

# The C++ library, the C headers it takes over, intrinsics, libraries and a
# project header that shares a system header's name.
ALLOWED_INCLUDES = [
    "<thread>", "<mutex>", "<cstdio>", "<cstdint>", "<cerrno>", "<ctime>",
    "<stdio.h>", "<errno.h>", "<limits.h>", "<time.h>", "<string.h>",
    "<QString>", "<QtCore/QThread>", "<emmintrin.h>", "<openssl/evp.h>",
    "<google/protobuf/message.h>", '"poll.h"', '"common/b/poll.h"',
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
                for check in (FLOORS, LOOPS, SYSTEM):
                    line = next(l for l in output.splitlines() if l.startswith(check))
                    if check == failing:
                        self.assertIn("violation", line, output)
                    else:
                        self.assertTrue(line.endswith("clean"), output)
                self.assertEqual(status, 0 if failing is None else 1, output)

    def test_system_headers_stay_in_platform(self):
        inside = "".join("#include %s\n" % text for text in SYSTEM_INCLUDES)
        status, output = run({"platform/c/c.cpp": inside, "common/b/poll.h": ""})
        self.assertEqual(status, 0, output)
        outside = {"common/b/b%d.cpp" % i: "#include <vector>\n#include %s\n" % text
                   for i, text in enumerate(SYSTEM_INCLUDES)}
        status, output = run(outside)
        self.assertEqual(status, 1, output)
        for i, text in enumerate(SYSTEM_INCLUDES):
            with self.subTest(text):
                self.assertIn("src/common/b/b%d.cpp:2: includes %s outside src/platform/" % (i, text), output)

    def test_standard_and_library_headers_are_allowed(self):
        tree = {"common/b/poll.h": "",
                "common/b/b.cpp": "".join("#include %s\n" % text for text in ALLOWED_INCLUDES)}
        status, output = run(tree)
        self.assertEqual(status, 0, output)

    @unittest.skipUnless(shutil.which("dpkg"), "needs dpkg")
    def test_every_installed_glibc_and_kernel_header_is_caught(self):
        # The list in the script against what glibc and the kernel ship here,
        # less the C headers C++17 takes over.
        c_library = {"assert.h", "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h",
                     "inttypes.h", "iso646.h", "limits.h", "locale.h", "math.h", "setjmp.h",
                     "stdalign.h", "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h",
                     "stdlib.h", "string.h", "tgmath.h", "time.h", "uchar.h", "wchar.h", "wctype.h"}
        listed = subprocess.run(["dpkg", "-L", "libc6-dev", "linux-libc-dev"],
                                capture_output=True, text=True).stdout.split()
        headers = set()
        for path in listed:
            if path.startswith("/usr/include/") and path.endswith(".h") and "/finclude/" not in path:
                header = path[len("/usr/include/"):]
                if header.split("/", 1)[0].endswith("-linux-gnu"):
                    header = header.split("/", 1)[1]
                if header not in c_library:
                    headers.add(header)
        if len(headers) < 500:
            self.skipTest("libc6-dev or linux-libc-dev not installed")
        status, output = run({"common/b/b.cpp": "".join("#include <%s>\n" % h for h in sorted(headers))})
        self.assertEqual(status, 1, output)
        caught = {line.split("<", 1)[1].split(">", 1)[0] for line in output.splitlines()
                  if line.endswith("outside src/platform/")}
        self.assertEqual(sorted(headers - caught), [])

    def test_each_loop_is_named_with_its_includes(self):
        _, output = run(CASES[3][1])
        self.assertIn("loop: src/common/a -> src/common/b -> src/common/c -> src/common/a", output)
        self.assertIn('src/common/c/c.cpp:1: includes "common/a/a.h"', output)


if __name__ == "__main__":
    unittest.main()
