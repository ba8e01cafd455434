#!/usr/bin/python3
"""A busy package manager: scripts/install-deps.sh waits for the lock that
another holds (here the test itself), says once that it waits and for which
process, goes on once the lock is let go, and at its bound ends with 1 and a
line naming the holder; scripts/run-core.sh, whose first step that is, says
which step failed with its code and that nothing runs, and builds nothing.

Each lock file apt and dpkg take is a row of its own. The test holds the
lock as apt does, with fcntl(2).

  install_deps_lock_test.py <source folder>
"""

import fcntl
import os
import subprocess
import sys
import time

SKIP = 77
LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
         "/var/cache/apt/archives/lock"]
# A bound for the script's own run; the waits below end on what it says.
RUN_SECONDS = 300


def holder_of(path):
    """The pid /proc/locks names as the holder of path's lock, or None."""
    status = os.stat(path)
    key = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] != "->" and fields[5] == key:
                return int(fields[4])
    return None


def main():
    source = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: the package manager's locks are root's to hold")
        return SKIP
    failed = []

    def expect(case, ok, said):
        if not ok:
            failed.append(case)
            print(f"FAILED: {case}\n{said}")

    me = f"process {os.getpid()} (python3)"
    for path in LOCKS:
        if not os.path.exists(path):
            print(f"SKIP row {path}: there is no such lock file on this machine")
            continue
        if holder_of(path) is not None:
            print(f"SKIP row {path}: process {holder_of(path)} holds it already")
            continue
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            env = dict(os.environ, VRK_APT_LOCK_WAIT_SECONDS="1")

            case = f"{path}: held past the bound"
            run = subprocess.run(["bash", "scripts/install-deps.sh"], cwd=source, env=env, capture_output=True,
                                 text=True, timeout=RUN_SECONDS)
            said = f"exit code {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}"
            busy = f"== The package manager is busy: {me} holds {path}; waiting for it, up to 1 s"
            expect(case, run.returncode == 1, said)
            expect(case, run.stdout.splitlines() == [busy], said)
            expect(case, run.stderr.splitlines()[-1:] == [
                f"ERROR: the package manager is still busy after 1 s: {me} holds {path}; "
                "run this again once it has ended"], said)

            case = f"{path}: held by the first step of run-core.sh"
            run = subprocess.run(["bash", "scripts/run-core.sh"], cwd=source, env=env, capture_output=True,
                                 text=True, timeout=RUN_SECONDS)
            said = f"exit code {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}"
            expect(case, run.returncode == 1, said)
            expect(case, run.stderr.splitlines()[-1:] == [
                "ERROR: installing what is needed failed with exit code 1; nothing runs"], said)
            expect(case, "== Building" not in run.stdout, said)

            case = f"{path}: let go while the script waits"
            env["VRK_APT_LOCK_WAIT_SECONDS"] = str(RUN_SECONDS)
            script = subprocess.Popen(["bash", "scripts/install-deps.sh"], cwd=source, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            first = script.stdout.readline().rstrip("\n")
            expect(case, first == busy.replace("up to 1 s", f"up to {RUN_SECONDS} s"), first)
            # It waits: it has not gone on while the lock is held.
            expect(case, script.poll() is None, f"it ended with {script.returncode} while the lock was held")
            fcntl.lockf(fd, fcntl.LOCK_UN)
            rest, _ = script.communicate(timeout=RUN_SECONDS)
            said = f"exit code {script.returncode}\n{first}\n{rest}"
            expect(case, script.returncode == 0, said)
            expect(case, rest.splitlines()[:1] == ["== The package manager is free"], said)
        finally:
            os.close(fd)
    if failed:
        print(f"{len(failed)} checks failed")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
