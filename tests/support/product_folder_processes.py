#!/usr/bin/python3
"""The processes of a folder, for the tests of the scripts
(product_guard.sh): run from it, or naming it on their command line.

  product_folder_processes.py list <folder>   one line "pid command" each
  product_folder_processes.py wait <folder> <seconds>
      waits until none is left: exit 0, or 1 once seconds have passed
  product_folder_processes.py end <folder> <seconds>
      waits as wait does, then kills those left and waits for them (10 s
      at the most): exit 0 once none is left

One interpreter for the whole wait, its bounds on the clock, not counted in
looks: starting one per look costs seconds on a loaded machine.
"""

import os
import signal
import sys
import time

# How often a wait looks again.
LOOK_SECONDS = 0.2
# How long an end waits for what it killed.
KILLED_SECONDS = 10


def command_of(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        return cmdline.read().replace(b"\0", b" ").decode(errors="replace")


def belongs(pid, folder):
    """Whether process pid is one of folder's; False once it has gone."""
    try:
        cmd = command_of(pid)
    except OSError:
        return False
    try:
        cwd = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        cwd = ""
    return cwd == folder or cwd.startswith(folder + "/") or (folder + "/") in cmd


def processes(folder):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid() and belongs(int(entry), folder):
            try:
                found.append((int(entry), command_of(int(entry))))
            except OSError:
                pass
    return found


def wait(folder, seconds):
    deadline = time.monotonic() + seconds
    while processes(folder):
        if time.monotonic() >= deadline:
            return False
        time.sleep(LOOK_SECONDS)
    return True


def kill_left(folder):
    """SIGKILL to each process of folder, through a pidfd opened before it
    is looked at again: a pid read from /proc may be anybody's by now."""
    for pid, _ in processes(folder):
        try:
            handle = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if belongs(pid, folder):
                signal.pidfd_send_signal(handle, signal.SIGKILL)
        except OSError:
            pass
        finally:
            os.close(handle)


def main():
    action, folder = sys.argv[1], sys.argv[2]
    if action == "list":
        for pid, cmd in processes(folder):
            print(pid, cmd)
        return 0
    if wait(folder, float(sys.argv[3])):
        return 0
    if action == "wait":
        return 1
    kill_left(folder)
    return 0 if wait(folder, KILLED_SECONDS) else 1


if __name__ == "__main__":
    sys.exit(main())
