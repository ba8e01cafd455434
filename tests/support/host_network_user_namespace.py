#!/usr/bin/python3
"""Runs a command as root of a user namespace of its own that maps every
uid and gid to itself, on the host's network namespace: a rootless
container sharing the host's network. Root there holds every capability,
CAP_NET_BIND_SERVICE among them, but only over what its user namespace
owns, which the network namespace is not: a bind below the first
unprivileged port is refused (EACCES). Every account keeps its own ids,
so the programs the command runs as other accounts run as ever.
Root's to run (the maps cover ids beyond its own). Ends with the
command's exit code; 125 where the namespace could not be made.

    host_network_user_namespace.py <program> [arguments...]
"""

import ctypes
import os
import signal
import sys

CLONE_NEWUSER = 0x10000000
PR_SET_PDEATHSIG = 1
WHOLE = "0 0 4294967295\n"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    made_r, made_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(made_r)
        os.close(mapped_w)
        libc = ctypes.CDLL(None, use_errno=True)
        # Ends with this wrapper, whoever ends it.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if libc.unshare(CLONE_NEWUSER) != 0:
            print(f"unshare(CLONE_NEWUSER): {os.strerror(ctypes.get_errno())}", file=sys.stderr)
            os._exit(125)
        os.write(made_w, b"u")
        if os.read(mapped_r, 1) != b"m":
            os._exit(125)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as error:
            print(f"{sys.argv[1]}: {error.strerror}", file=sys.stderr)
        os._exit(127)
    os.close(made_w)
    os.close(mapped_r)
    if os.read(made_r, 1) != b"u":
        os.waitpid(pid, 0)
        return 125
    try:
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w") as f:
                f.write(WHOLE)
    except OSError as error:
        print(f"the namespace's maps cannot be written: {error.strerror}", file=sys.stderr)
        os.close(mapped_w)
        os.waitpid(pid, 0)
        return 125
    os.write(mapped_w, b"m")
    os.close(mapped_w)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
