#!/usr/bin/python3
"""Which sockets on the REST port the run takes for an answer: only those a
connection to 127.0.0.1 can reach, as the kernel's socket diagnostics tell
them, whoever made them; of those, only its own account's. A table of
listeners (127.0.0.1, 0.0.0.0, dual-stack and IPv6-only ::, ::ffff:127.0.0.1,
another address; bound to lo or to another device), each made by the run's
account, by nobody and by daemon, with the verdict each must get, which a
connection to 127.0.0.1 shows too. Then the run's request itself: it carries
no API key; another account's listener ends it with one line that names
that socket's address and account, sending nothing; an IPv6-only socket of
nobody beside the run's own changes nothing; and a look that found no
listener at all is no answer. Without the kernel's socket diagnostics (a
seccomp filter refuses the netlink socket) the run's own listener still
answers, and another account's socket, IPv6-only or not, ends the request
with a line that says it may take connections to 127.0.0.1, never that it
does: /proc/net/tcp* tell neither its device nor whether it is IPv6-only.

    start_core_peer_test.py <source tree>
"""

import ctypes
import errno
import json
import os
import platform
import pwd
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import types

ACCOUNTS = {"nobody": 65534, "daemon": 1}
# A row's device: another one than lo, made (or found) by other_device().
OTHER = "another device"


def listener(family, host, port=0, v6only=None, device=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    if device is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    s.bind((host, port))
    s.listen(4)
    return s


def other_device():
    """A network device other than lo to bind a socket to: one made for the
    test (a dummy, else a veth pair), else one already there. (its name or
    None, why there is none, the end that removes what was made)."""
    name = f"vrkp{os.getpid() % 100000}"
    for kind in (["dummy"], ["veth", "peer", "name", f"vrkq{os.getpid() % 100000}"]):
        made = subprocess.run(["ip", "link", "add", name, "type"] + kind, capture_output=True, text=True)
        if made.returncode == 0:
            return name, "", lambda: subprocess.run(["ip", "link", "del", name], capture_output=True)
    there = [n for _, n in socket.if_nameindex() if n != "lo"]
    if there:
        return there[0], "", lambda: None
    return None, f"no device but lo, and none could be made: {made.stderr.strip()}", lambda: None


def connects(port):
    """Whether a connection to 127.0.0.1:port is taken (True) or refused
    (False), as the kernel routes it; None for any other end."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        return True
    except ConnectionRefusedError:
        return False
    except OSError:
        return None


def as_account(uid, work):
    """work() run in a child as uid, held until the returned end() is
    called; work's first int result is handed back."""
    ready_r, ready_w = os.pipe()
    end_r, end_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(end_w)
            os.setgroups([])
            os.setgid(pwd.getpwuid(uid).pw_gid)
            os.setuid(uid)
            kept = work()
            os.write(ready_w, str(kept[0]).encode())
            os.close(ready_w)
            os.read(end_r, 1)
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(end_r)
    result = int(os.read(ready_r, 16) or b"0")
    os.close(ready_r)

    def end():
        os.close(end_w)
        os.waitpid(pid, 0)
    return result, end


def http_listener(report, family=socket.AF_INET, host="127.0.0.1", port=0):
    """A listener that answers 200 to one request and writes what it was
    sent to the file descriptor report; its port."""
    s = listener(family, host, port)

    def serve():
        got = b""
        try:
            s.settimeout(10)
            connection, _ = s.accept()
            with connection:
                connection.settimeout(5)
                got = connection.recv(4096)
                if got:
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        os.write(report, got or b"-")
        os.close(report)
    threading.Thread(target=serve, daemon=True).start()
    return s.getsockname()[1], s


def without_sock_diag():
    """From here on in this process, socket(AF_NETLINK, ...) fails with
    EAFNOSUPPORT, as on a kernel whose socket diagnostics cannot be asked
    (a seccomp filter). Why it could not be set, or ""."""
    arches = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}
    if platform.machine() not in arches:
        return f"no seccomp filter written for {platform.machine()}"
    arch, nr_socket = arches[platform.machine()]
    load, jump, ret = 0x20, 0x15, 0x06
    allow, refuse = 0x7FFF0000, 0x00050000 | errno.EAFNOSUPPORT
    # seccomp_data: nr at 0, arch at 4, args[0] (its low half) at 16.
    program = [(load, 0, 0, 4), (jump, 1, 0, arch), (ret, 0, 0, allow),
               (load, 0, 0, 0), (jump, 0, 3, nr_socket),
               (load, 0, 0, 16), (jump, 0, 1, socket.AF_NETLINK),
               (ret, 0, 0, refuse), (ret, 0, 0, allow)]
    code = b"".join(struct.pack("=HBBI", *op) for op in program)
    buffer = ctypes.create_string_buffer(code)
    fprog = struct.pack("@HP", len(program), ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        return f"PR_SET_NO_NEW_PRIVS: {os.strerror(ctypes.get_errno())}"
    if libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:  # PR_SET_SECCOMP, SECCOMP_MODE_FILTER
        return f"PR_SET_SECCOMP: {os.strerror(ctypes.get_errno())}"
    try:
        socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4).close()
    except OSError:
        return ""
    return "the filter let a netlink socket through"


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


def run_request(core, port):
    """core.Core's request to port, with just what it reads of its run and
    its core: (status, None) or (None, the failure). The stand-in core is
    proven to run still once the request is over: a request cut short by
    its end would say nothing of the socket."""
    sleeper = subprocess.Popen(["sleep", "infinity"])
    wake_r, wake_w = os.pipe()
    request = core.Core.__new__(core.Core)
    request.port = port
    # Not waited for yet, so its pid is still its own.
    request.pidfd = os.pidfd_open(sleeper.pid)
    request.r = types.SimpleNamespace(wake=wake_r, stops=types.SimpleNamespace(count=0),
                                      pause=lambda seconds, fds=(): set())
    try:
        try:
            said = request.status("/admin/config/zone"), None
        except core.Stranger as failure:
            said = None, str(failure)
        if select.select([request.pidfd], [], [], 0)[0]:
            raise HarnessError("the stand-in core ended during the request")
        return said
    finally:
        try:
            signal.pidfd_send_signal(request.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it has ended
        sleeper.wait()
        for fd in (request.pidfd, wake_r, wake_w):
            os.close(fd)


def run_request_blind(core, port):
    """run_request, in a child without the kernel's socket diagnostics:
    (status, failure), or a skip's reason as the failure with status -1."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read)
            why = without_sock_diag()
            said = (-1, why) if why else run_request(core, port)
            os.write(write, json.dumps(said).encode())
        except Exception as error:  # a fixture's failure, told to the parent
            os.write(write, json.dumps([-2, f"{type(error).__name__}: {error}"]).encode())
        finally:
            os._exit(0)
    os.close(write)
    data = b""
    while chunk := os.read(read, 65536):
        data += chunk
    os.close(read)
    os.waitpid(child, 0)
    if not data:
        raise HarnessError("the child without socket diagnostics said nothing")
    status, failure = json.loads(data)
    if status == -2:
        raise HarnessError(failure)
    return status, failure


def main():
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import core
    import peer

    if os.geteuid() != 0:
        print("skipped: a listener of another account needs root")
        return 77
    me = os.geteuid()
    failed = 0

    def check(name, ok, *said):
        nonlocal failed
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            for line in said:
                print(f"     {line}")

    # Every listener is made on a port of its own, which a connection to
    # 127.0.0.1 reaches or not; the kernel's own routing of one says the
    # same, or the row proves nothing.
    device, no_device, remove_device = other_device()
    rows = [("127.0.0.1", socket.AF_INET, "127.0.0.1", None, None, True),
            ("0.0.0.0", socket.AF_INET, "0.0.0.0", None, None, True),
            ("dual-stack ::", socket.AF_INET6, "::", 0, None, True),
            ("IPv6-only ::", socket.AF_INET6, "::", 1, None, False),
            ("::ffff:127.0.0.1", socket.AF_INET6, "::ffff:127.0.0.1", 0, None, True),
            ("127.0.0.2", socket.AF_INET, "127.0.0.2", None, None, False),
            ("::1", socket.AF_INET6, "::1", None, None, False),
            ("0.0.0.0 bound to lo", socket.AF_INET, "0.0.0.0", None, "lo", True),
            ("0.0.0.0 bound to another device", socket.AF_INET, "0.0.0.0", None, OTHER, False),
            ("dual-stack :: bound to another device", socket.AF_INET6, "::", 0, OTHER, False)]
    try:
        for where, family, host, v6only, bound, reached in rows:
            if bound == OTHER:
                if device is None:
                    print(f"skip {where}: {no_device}")
                    continue
                bound = device
                where = f"{where} ({device})"
            for account, uid in [("the run's", me)] + list(ACCOUNTS.items()):
                def make():
                    s = listener(family, host, v6only=v6only, device=bound)
                    return s.getsockname()[1], s
                if uid == me:
                    port, s = make()
                    end = s.close
                else:
                    port, end = as_account(uid, make)
                strangers, found = peer.strangers(port, me)
                taken = connects(port)
                end()
                expected = ([uid] if reached and uid != me else [], reached)
                got = ([s.uid for s in strangers], found)
                check(f"{where}, {account}: {'reached' if reached else 'not reached'}",
                      got == expected and taken == reached,
                      f"expected (strangers, found) {expected}, got {got}; a connection to 127.0.0.1 "
                      f"{'was taken' if taken else 'was refused' if taken is False else 'failed otherwise'}")
    finally:
        remove_device()

    # The server's end of a connection carries the account that accepted it
    # (nginx's workers), which says nothing of the listener's.
    s = listener(socket.AF_INET, "0.0.0.0")
    port = s.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    _, end = as_account(ACCOUNTS["nobody"], lambda: (0, s.accept()))
    strangers, found = peer.strangers(port, me)
    end()
    c.close()
    s.close()
    check("the run's listener, its connection accepted by nobody", (strangers, found) == ([], True),
          f"got {strangers} {found}")

    # The run's own request, to each kind of listener.
    def request_to(owner, family=socket.AF_INET, host="127.0.0.1", beside=None):
        report_r, report_w = os.pipe()
        if owner == me:
            port, kept = http_listener(report_w, family, host)
            end = kept.close
        else:
            port, end = as_account(owner, lambda: http_listener(report_w, family, host))
            os.close(report_w)
        extra = beside(port) if beside else None
        status, failure = run_request(core, port)
        sent = os.read(report_r, 4096)
        os.close(report_r)
        end()
        if extra:
            extra()
        return port, status, failure, sent

    port, status, failure, sent = request_to(me)
    check("to its own listener: 200, and no API key sent", status == 200 and b"GET /admin/config/zone" in sent
          and b"apikey" not in sent.lower(), f"status {status}, sent {sent!r}")

    for name, uid in ACCOUNTS.items():
        port, status, failure, sent = request_to(uid)
        check(f"to {name}'s listener on 127.0.0.1: refused naming it, nothing sent",
              failure is not None and f"127.0.0.1:{port} of uid {uid} ({name})" in failure and sent == b"-",
              f"status {status}, failure {failure!r}, sent {sent!r}")

    port, status, failure, sent = request_to(ACCOUNTS["nobody"], socket.AF_INET6, "::")
    check("to nobody's dual-stack listener: refused naming [::]",
          failure is not None and f"[::]:{port} of uid 65534 (nobody)" in failure and sent == b"-",
          f"status {status}, failure {failure!r}, sent {sent!r}")

    # nobody's IPv6-only socket on the port takes no connection to
    # 127.0.0.1, so the run's own answers and counts.
    def v6only_beside(port):
        _, end = as_account(ACCOUNTS["nobody"], lambda: (0, listener(socket.AF_INET6, "::", port, v6only=1)))
        return end
    port, status, failure, sent = request_to(me, beside=v6only_beside)
    check("to its own listener beside nobody's IPv6-only one: 200", status == 200 and failure is None,
          f"status {status}, failure {failure!r}")

    # Without the kernel's socket diagnostics the run reads /proc/net/tcp*,
    # which tell neither a socket's device nor whether an IPv6 socket is
    # IPv6-only: another account's socket there counts, and the line says
    # it may take the connection, never that it does.
    def blind_request(owner, beside=None):
        report_r, report_w = os.pipe()
        if owner == me:
            port, kept = http_listener(report_w)
            end = kept.close
        else:
            port, end = as_account(owner, lambda: http_listener(report_w))
            os.close(report_w)
        extra = beside(port) if beside else None
        status, failure = run_request_blind(core, port)
        if status == -1:
            end()
            if extra:
                extra()
            return port, status, failure, b""
        sent = os.read(report_r, 4096)
        os.close(report_r)
        end()
        if extra:
            extra()
        return port, status, failure, sent

    may = "another account's socket may take connections to 127.0.0.1:{}, not this installation's nginx"
    port, status, failure, sent = blind_request(me)
    if status == -1:
        print(f"skip without socket diagnostics: {failure}")
    else:
        check("without socket diagnostics, to its own listener: 200", status == 200 and failure is None,
              f"status {status}, failure {failure!r}")
        for name, owner, beside, socket_shown in (
                ("to its own listener beside nobody's IPv6-only one", me, v6only_beside, "[::]:{} of uid 65534 (nobody)"),
                ("to nobody's listener on 127.0.0.1", ACCOUNTS["nobody"], None, "127.0.0.1:{} of uid 65534 (nobody)")):
            port, status, failure, sent = blind_request(owner, beside)
            check(f"without socket diagnostics, {name}: refused, saying it may take it, nothing sent",
                  failure is not None and failure.startswith(may.format(port)) and socket_shown.format(port) in failure
                  and "socket takes connections" not in failure and sent == b"-",
                  f"status {status}, failure {failure!r}, sent {sent!r}")

    # A look that found nothing listening proves nothing: no answer is taken.
    looked = peer.listeners
    peer.listeners = lambda port: []
    try:
        port, status, failure, sent = request_to(me)
    finally:
        peer.listeners = looked
    check("when the look finds no listener: no answer taken, nothing sent", status == 0 and sent == b"-",
          f"status {status}, sent {sent!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
