#!/usr/bin/python3
"""The run's look at the last run's REST socket (lastsocket.py): a socket
the core recorded (run/quorvex-rest.sockets: the boot, the port, each
socket's cookie) that still exists refuses the run, naming the port, the
socket's state and whoever holds it, each holder with its own account, or
the copy no look can see where it is kept in flight; the line says what to
do. A record of another boot, a socket gone, and a record that is a link
refuse nothing. Real sockets bound to a loopback port, held by a child
process or in flight in a local socket it holds.

    start_core_last_socket_test.py <source tree>
"""

import os
import re
import socket
import sys
import tempfile

SO_COOKIE = 57


class HarnessError(Exception):
    pass


def bound_socket():
    """A socket bound to a free loopback port by its number, shut down as
    the core's stop leaves it: a socket bound to port 0 lets go of the
    port once shut down."""
    for _ in range(5):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.listen(4)
        s.shutdown(socket.SHUT_RDWR)
        return s, port
    raise HarnessError("no loopback port could be bound")


def cookie_of(s):
    return int.from_bytes(s.getsockopt(socket.SOL_SOCKET, SO_COOKIE, 8), sys.byteorder)


def child_holding(keep, relisten=False):
    """A child that keeps the descriptor keep (a socket, or the local
    socket a copy is in flight in) until end() is called, having the socket
    listen again first when relisten; its pid and end."""
    gate_r, gate_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(gate_w)
            os.close(ready_r)
            if relisten:
                socket.socket(fileno=os.dup(keep)).listen(4)
            os.write(ready_w, b"1")
            os.read(gate_r, 1)
        finally:
            os._exit(0)
    os.close(gate_r)
    os.close(ready_w)
    if os.read(ready_r, 1) != b"1":
        raise HarnessError("the holding child did not start")
    os.close(ready_r)

    def end():
        os.close(gate_w)
        os.waitpid(pid, 0)
    return pid, end


def main():
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import lastsocket
    import peer

    own, _ = bound_socket()
    shown = peer.with_cookies({cookie_of(own)})
    own.close()
    if shown is None:
        print("skipped: the kernel's socket diagnostics cannot be asked here")
        return 77
    if not shown:
        print("skipped: this kernel lists no bound socket that does not listen (Linux before 6.6)")
        return 77
    # A socket still held is judged once the wait for it has passed: the
    # test's own, short.
    lastsocket.GONE_SECONDS = 0.2
    boot = lastsocket.boot_id()
    if not boot:
        raise HarnessError("the boot's id cannot be read")
    failed = 0

    # A process even root may not look into (one with capabilities beyond
    # the run's, as a sandbox's first process may be) is counted as unknown
    # after the holders: that clause alone may come between.
    def said_as_wanted(said, want):
        if want is None or said is None:
            return said == want
        head, cut, tail = want.partition(": a client")
        unknown = r"(, and unknown: [0-9]+ process\(es\) this run could not look into)?"
        return re.fullmatch(re.escape(head) + unknown + re.escape(cut + tail), said) is not None

    def check(name, ok, *said):
        nonlocal failed
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            for line in said:
                print(f"     {line}")

    unseen_todo = ("find the process that keeps it (one that was sent the socket and never took it, or one in "
                   "another PID namespace; a reboot ends every copy), end it, then start again")
    program = os.path.basename(os.readlink("/proc/self/exe"))
    me = peer.account(os.geteuid())

    # name | where the copy is | the record's boot ("" for this one) | the
    # record is a link | the line expected ({port}, {pid}), None: no refusal
    rows = [
        ("kept in flight", "flight", "", False,
         "the last run's socket on port {port} still exists (bound, not listening), held by "
         f"{lastsocket.UNSEEN}: a client that connects there may send its API key to that process; {unseen_todo}"),
        ("held by a process", "process", "", False,
         "the last run's socket on port {port} still exists (bound, not listening), held by process {pid} "
         f"({program}) of {me}: a client that connects there may send its API key to that process; end it, then "
         "start again"),
        ("listening again in a process", "listening", "", False,
         "the last run's socket on port {port} still exists (listening), held by process {pid} "
         f"({program}) of {me}: a client that connects there may send its API key to that process; end it, then "
         "start again"),
        ("a record of another boot", "process", "00000000-0000-0000-0000-000000000000", False, None),
        ("the record a link", "process", "", True, None),
        ("the socket gone", "gone", "", False, None),
    ]
    for name, where, other_boot, linked, expected in rows:
        s, port = bound_socket()
        record = f"boot {other_boot or boot}\nport {port}\nsocket {cookie_of(s)}\n"
        pid, end = 0, (lambda: None)
        if where == "flight":
            channel = socket.socketpair()
            socket.send_fds(channel[0], [b"x"], [s.fileno()])
            channel[0].close()
            # Closed before the fork: the child holds only the local socket.
            s.close()
            pid, end = child_holding(channel[1].fileno())
            channel[1].close()
        elif where in ("process", "listening"):
            pid, end = child_holding(s.fileno(), relisten=where == "listening")
        s.close()
        try:
            with tempfile.TemporaryDirectory() as inst:
                os.mkdir(os.path.join(inst, "run"), 0o700)
                target = os.path.join(inst, "run", lastsocket.RECORD)
                if linked:
                    target = os.path.join(inst, "elsewhere")
                    os.symlink(target, os.path.join(inst, "run", lastsocket.RECORD))
                with open(target, "w", encoding="ascii") as f:
                    f.write(record)
                folder = os.open(inst, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    said = lastsocket.refusal(folder)
                finally:
                    os.close(folder)
        finally:
            end()
        want = expected.format(port=port, pid=pid) if expected else None
        check(name, said_as_wanted(said, want), f"said:     {said!r}", f"expected: {want!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
