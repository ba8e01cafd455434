#!/usr/bin/python3
"""A busy package manager: scripts/install-deps.sh waits for the lock that
another holds (here the test itself), says once that it waits and for which
process, goes on once the lock is let go, and at its bound ends with 1 and a
line naming the holder; scripts/run-core.sh, whose first step that is, says
which step failed with its code and that nothing runs, and builds nothing.

Each lock file apt and dpkg take is a row of its own. The test holds the
lock as apt does, with fcntl(2). The script names the first holder it finds,
so a row is judged only on a try where no other process (a real apt, this
test of another build) held one of the locks: one that did is a try of the
harness, done again.

Whatever the scripts start (a run-core.sh that got past its first step
builds and starts a core, its cluster and nginx) runs in a PID namespace and
/proc of the test's own, whose first process the test is: it ends with the
test however the test ends, a timeout's kill included.

  install_deps_lock_test.py <source folder>
"""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import time

SKIP = 77
LOCKS = ["/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/lib/apt/lists/lock",
         "/var/cache/apt/archives/lock"]
# A bound for the script's own run; the waits below end on what it says.
RUN_SECONDS = 300
# This test of other builds on the machine takes turns through it.
TURN_LOCK = "/run/lock/quorvex-install-deps-lock-test"
# How long another's apt or turn is waited for before the harness gives up.
QUIET_SECONDS = 900
TRIES = 3


# Set in the namespace's environment: the run there is the test's own.
INSIDE = "VRK_INSTALL_DEPS_LOCK_TEST_INSIDE"


def own_namespace_command():
    """unshare(1) running this test again as the first process of a PID
    namespace with its own /proc; killed, unshare takes it down with it.
    None where this machine cannot give one."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    command = [unshare, "--pid", "--fork", "--kill-child", "--mount-proc"]
    probe = subprocess.run(command + ["/bin/true"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        return None
    return command + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]


class HarnessError(Exception):
    pass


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


def others_holding(me):
    """(pid, path) of each lock another process holds."""
    held = []
    for path in LOCKS:
        if os.path.exists(path):
            pid = holder_of(path)
            if pid is not None and pid != me:
                held.append((pid, path))
    return held


def wait_for_quiet(me):
    began = time.monotonic()
    while others_holding(me):
        if time.monotonic() - began > QUIET_SECONDS:
            raise HarnessError(f"the package manager stayed busy for {QUIET_SECONDS} s: {others_holding(me)}")
        time.sleep(1)


def take_turn():
    fd = os.open(TURN_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    began = time.monotonic()
    while True:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError:
            if time.monotonic() - began > QUIET_SECONDS:
                raise HarnessError(f"{TURN_LOCK} stayed held for {QUIET_SECONDS} s")
            time.sleep(1)


def run_row(source, path, me):
    """The row's checks as (case, ok, said), or None when another process
    took one of the locks during the try."""
    me_words = f"process {me} (python3)"
    wait_for_quiet(me)
    fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    checks = []

    def spoiled(text):
        return any(int(pid) != me for pid in re.findall(r"process (\d+)", text))

    try:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return None
        env = dict(os.environ, VRK_APT_LOCK_WAIT_SECONDS="1")

        # A run another holder touched judges nothing: None, tried again.
        def script(name):
            run = subprocess.run(["bash", f"scripts/{name}"], cwd=source, env=env, capture_output=True, text=True,
                                 timeout=RUN_SECONDS)
            if spoiled(run.stdout + run.stderr):
                return None, ""
            return run, f"exit code {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}"

        case = f"{path}: held past the bound"
        run, said = script("install-deps.sh")
        if run is None:
            return None
        busy = f"== The package manager is busy: {me_words} holds {path}; waiting for it, up to 1 s"
        checks.append((case, run.returncode == 1, said))
        checks.append((case, run.stdout.splitlines() == [busy], said))
        checks.append((case, run.stderr.splitlines()[-1:] == [
            f"ERROR: the package manager is still busy after 1 s: {me_words} holds {path}; "
            "run this again once it has ended"], said))

        case = f"{path}: held by the first step of run-core.sh"
        run, said = script("run-core.sh")
        if run is None:
            return None
        checks.append((case, run.returncode == 1, said))
        checks.append((case, run.stderr.splitlines()[-1:] == [
            "ERROR: installing what is needed failed with exit code 1; nothing runs"], said))
        checks.append((case, "== Building" not in run.stdout, said))

        case = f"{path}: let go while the script waits"
        env["VRK_APT_LOCK_WAIT_SECONDS"] = str(RUN_SECONDS)
        script = subprocess.Popen(["bash", "scripts/install-deps.sh"], cwd=source, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = script.stdout.readline().rstrip("\n")
        # It waits: it has not gone on while the lock is held.
        still = script.poll() is None
        fcntl.lockf(fd, fcntl.LOCK_UN)
        rest, _ = script.communicate(timeout=RUN_SECONDS)
        if spoiled(first):
            return None
        checks.append((case, first == busy.replace("up to 1 s", f"up to {RUN_SECONDS} s"), first))
        checks.append((case, still, f"it ended with {script.returncode} while the lock was held"))
        said = f"exit code {script.returncode}\n{first}\n{rest}"
        checks.append((case, script.returncode == 0, said))
        checks.append((case, rest.splitlines()[:1] == ["== The package manager is free"], said))
        return checks
    finally:
        os.close(fd)


def main():
    source = sys.argv[1]
    if os.geteuid() != 0:
        print("SKIP: the package manager's locks are root's to hold")
        return SKIP
    if os.environ.get(INSIDE) != "1" or os.getpid() != 1:
        command = own_namespace_command()
        if command is None:
            print("SKIP: no PID namespace of its own here")
            return SKIP
        os.environ[INSIDE] = "1"
        sys.stdout.flush()
        os.execv(command[0], command)
    me = os.getpid()
    failed = []
    try:
        turn = take_turn()
        try:
            for path in LOCKS:
                if not os.path.exists(path):
                    print(f"SKIP row {path}: there is no such lock file on this machine")
                    continue
                for _ in range(TRIES):
                    checks = run_row(source, path, me)
                    if checks is not None:
                        break
                    print(f"{path}: another process took a lock of the package manager during the try; again")
                else:
                    raise HarnessError(f"{path}: another process took a lock during each of {TRIES} tries")
                for case, ok, said in checks:
                    if not ok:
                        failed.append(case)
                        print(f"FAILED: {case}\n{said}")
        finally:
            os.close(turn)
    except HarnessError as e:
        print(f"HARNESS ERROR, no verdict: {e}")
        return 1
    if failed:
        print(f"{len(failed)} checks failed")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
