#!/usr/bin/python3
"""The run's look for the holder of the core's lock (lock_holders and
core_lock_refusal in scripts/start-core/start.py) under a /proc mounted
subset=pid, as a container's service manager mounts it: there is no lock
table, so the holder is found among every process by its open files, and
named as the table would name it: only a process whose descriptor carries
the lock, not one that merely has the file open. A core that holds the
lock is the core already running; any other program is named as no core. Run in a PID and
mount namespace of its own, whose /proc it mounts so.

    start_core_lock_holders_test.py <source tree>
"""

import ctypes
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

import own_pid_namespace

MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8


def proc_of_pids_alone():
    """Mounts a /proc of this namespace's pids alone over /proc; why it
    could not, or ""."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, b"subset=pid") != 0:
        return f"/proc could not be mounted with subset=pid: {os.strerror(ctypes.get_errno())}"
    if os.path.exists("/proc/locks"):
        return "this kernel's subset=pid still shows /proc/locks"
    return ""


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


def main():
    if not own_pid_namespace.inside():
        return own_pid_namespace.rerun()
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import start

    why = proc_of_pids_alone()
    if why:
        print(f"skipped: {why}")
        return own_pid_namespace.SKIPPED
    failed = 0

    def check(name, ok, *said):
        nonlocal failed
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            for line in said:
                print(f"     {line}")

    inst = tempfile.mkdtemp(prefix="vrk-lock-holders-")
    try:
        os.mkdir(os.path.join(inst, "run"), 0o700)
        lock = os.path.join(inst, "run", "quorvex-core.lock")
        os.close(os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        # A program of the core's name: what the look takes for a core.
        core = os.path.join(inst, "quorvex-core")
        shutil.copy2("/bin/sleep", core)
        os.chdir(inst)
        rows = [("a quorvex-core holds it: the core already running", core,
                 "quorvex-core already runs on {inst} (pid {pid}); stop it first"),
                ("another program holds it: named as no core", "/bin/sleep",
                 "No quorvex-core runs on {inst}, but {lock} is locked by process {pid} (sleep), which is not a "
                 "quorvex-core")]
        for name, program, said in rows:
            # Before the holder, so first in pid order: a core with the file
            # open and no lock on it, which holds nothing.
            fd = os.open(lock, os.O_RDONLY)
            bystander = subprocess.Popen([core, "600"], pass_fds=(fd,))
            os.close(fd)
            # The lock goes with the descriptor to the holder, and this
            # process keeps none.
            fd = os.open(lock, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            holder = subprocess.Popen([program, "600"], pass_fds=(fd,))
            os.close(fd)
            try:
                holders, stale = start.lock_holders(os.stat(lock))
                refusal = start.core_lock_refusal(inst)
                # Not waited for, each keeps its pid: the ones judged are
                # the ones that were posed.
                if holder.poll() is not None or bystander.poll() is not None:
                    raise HarnessError(f"the holder {program} or the bystander ended during the look")
            finally:
                for process in (holder, bystander):
                    process.kill()
                    process.wait()
            check(f"{name}: found by its open files", (holders, stale) == ([(holder.pid, True)], []),
                  f"got holders {holders}, stale {stale}")
            expected = said.format(inst=inst, lock=lock, pid=holder.pid)
            check(f"{name}: the refusal names it", refusal is not None and refusal.startswith(expected),
                  f"got {refusal!r}", f"expected {expected!r}")
    finally:
        os.chdir("/")
        shutil.rmtree(inst, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
