"""Runs a script test again in a PID and mount namespace of its own, with a
/proc of its own, where it is the first process: a look at every process
meets only what the test started, and what it mounts or starts there ends
with it. As tests/support/own_pid_namespace.h does for the C++ tests.

    import own_pid_namespace
    if not own_pid_namespace.inside():
        sys.exit(own_pid_namespace.rerun())
"""

import os
import subprocess
import sys

MARKER = "VRK_OWN_PID_NAMESPACE"
SKIPPED = 77
# The test's own bounds end it well before this.
SECONDS = 240


def inside():
    return os.environ.get(MARKER) == "1" and os.getpid() == 1


def rerun():
    """This script with its arguments, run inside; its exit code, or 77
    (skipped) where no namespace can be had here."""
    arguments = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    arguments += ["--pid", "--fork", "--mount-proc", "--kill-child", "--"]
    if subprocess.run(["unshare"] + arguments + ["/bin/true"], capture_output=True).returncode != 0:
        print("skipped: no PID namespace of its own here")
        return SKIPPED
    run = subprocess.run(["unshare"] + arguments + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:],
                         env=dict(os.environ, **{MARKER: "1"}), timeout=SECONDS)
    return run.returncode
