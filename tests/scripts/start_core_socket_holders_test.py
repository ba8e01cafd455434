#!/usr/bin/python3
"""Who the run names as holding a socket on the REST port (holders and
described in scripts/start-core/peer.py): each process with its own
account, its effective one too where that is not its real one; found in
any thread's own descriptor table, not only the leader's, among threads
that share one (which the look reads once); and a process whose table the
run may not follow (root without CAP_SYS_PTRACE, another account's
process) counted as unknown, never passed over. Run in a PID namespace of
its own, so that the look meets only the test's processes.

    start_core_socket_holders_test.py <source tree>
"""

import ctypes
import os
import socket
import sys
import threading

import own_pid_namespace

NOBODY, DAEMON = 65534, 1
CLONE_FILES = 0x400
CAP_SYS_PTRACE = 19


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


def start_holder(become, own_table):
    """A child that becomes what become() makes it and then listens on
    127.0.0.1, in a thread with a descriptor table of its own when
    own_table (the leader's then never holds the socket), made between
    idle threads that share the leader's table; held until the returned
    end() is called. (pid, tid of the thread that listens, port, end)."""
    ready_r, ready_w = os.pipe()
    end_r, end_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(end_w)
            become()

            def serve():
                if own_table and ctypes.CDLL(None, use_errno=True).unshare(CLONE_FILES) != 0:
                    os.write(ready_w, b"0 0")
                    return
                s = listen()
                os.write(ready_w, f"{threading.get_native_id()} {s.getsockname()[1]}".encode())
                os.read(end_r, 1)
            idle = threading.Event()
            for _ in range(2):
                threading.Thread(target=idle.wait, daemon=True).start()
            thread = threading.Thread(target=serve)
            thread.start()
            for _ in range(2):
                threading.Thread(target=idle.wait, daemon=True).start()
            thread.join()
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(end_r)
    said = os.read(ready_r, 64).split()
    os.close(ready_r)

    def end():
        os.close(end_w)
        os.waitpid(pid, 0)
    if len(said) != 2 or said[1] == b"0":
        end()
        raise HarnessError("the holder did not listen")
    return pid, int(said[0]), int(said[1]), end


def as_ids(real, effective):
    def become():
        os.setgroups([])
        os.setresgid(NOBODY, NOBODY, NOBODY)
        os.setresuid(real, effective, 0)
    return become


def without_ptrace():
    """Takes CAP_SYS_PTRACE out of this thread's effective and permitted
    sets, as a container's root lacks it; why it could not, or ""."""
    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this thread
    data = (ctypes.c_uint32 * 6)()  # {effective, permitted, inheritable} x 2
    if libc.capget(header, data) != 0:
        return f"capget: {os.strerror(ctypes.get_errno())}"
    if not data[0] & (1 << CAP_SYS_PTRACE):
        return "this process has no CAP_SYS_PTRACE to lose"
    data[0] &= ~(1 << CAP_SYS_PTRACE)
    data[1] &= ~(1 << CAP_SYS_PTRACE)
    if libc.capset(header, data) != 0:
        return f"capset: {os.strerror(ctypes.get_errno())}"
    return ""


def main():
    if os.geteuid() != 0:
        print("skipped: holders of other accounts, and CAP_SYS_PTRACE to lose, need root")
        return own_pid_namespace.SKIPPED
    if not own_pid_namespace.inside():
        return own_pid_namespace.rerun()
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import peer
    failed = 0

    def check(name, ok, *said):
        nonlocal failed
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            for line in said:
                print(f"     {line}")

    def look(pid, port):
        """(the socket's line, its holders, the unread count) for the one
        listener on port; the holder proven to run still after the look."""
        found = peer.listeners(port)
        if len(found) != 1 or not found[0].inode:
            raise HarnessError(f"no one listener with its inode on port {port}: {found}")
        holders = peer.holders(found[0].inode)
        line = peer.described(found[0])
        if os.waitpid(pid, os.WNOHANG) != (0, 0):
            raise HarnessError(f"the holder {pid} ended during the look")
        return line, holders

    # (label, real uid, effective uid, in a thread's own table, its account as named)
    rows = [("a holder whose effective uid is not its real one", NOBODY, DAEMON, False,
             "uid 65534 (nobody), effective uid 1 (daemon)"),
            ("a holder whose socket is in a thread's own table alone", NOBODY, NOBODY, True,
             "uid 65534 (nobody)")]
    for name, real, effective, own_table, account in rows:
        pid, tid, port, end = start_holder(as_ids(real, effective), own_table)
        try:
            inode = peer.listeners(port)[0].inode if peer.listeners(port) else 0
            socket_name = f"socket:[{inode}]"
            if own_table:
                leader = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
                thread = [os.readlink(f"/proc/{pid}/task/{tid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/task/{tid}/fd")]
                if tid == pid or socket_name in leader or socket_name not in thread:
                    raise HarnessError(f"the socket is not in the thread {tid}'s own table alone")
            program = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            line, (found, unread) = look(pid, port)
        finally:
            end()
        check(f"{name}: named with its account", (found, unread) == ([(pid, program, account)], 0),
              f"got {found}, unread {unread}")
        check(f"{name}: the line names it", line.endswith(f", process {pid} ({program}) of {account}"), f"got {line!r}")

    # Root without CAP_SYS_PTRACE lists another account's table but may not
    # follow its entries: that process may be the holder.
    pid, _, port, end = start_holder(as_ids(NOBODY, NOBODY), False)
    try:
        _, (found, unread) = look(pid, port)
        if [p for p, _, _ in found] != [pid]:
            raise HarnessError(f"with CAP_SYS_PTRACE the holder {pid} was not found: {found}")
        why = without_ptrace()
        if why:
            print(f"skip a holder this run may not look into: {why}")
        else:
            line, (found, unread) = look(pid, port)
            check("a holder this run may not look into: unknown, not passed over", (found, unread) == ([], 1),
                  f"got {found}, unread {unread}")
            check("a holder this run may not look into: the line says so",
                  line.endswith(", whose process this run cannot see (and unknown: 1 process(es) this run could not "
                                "look into)"), f"got {line!r}")
    finally:
        end()
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
