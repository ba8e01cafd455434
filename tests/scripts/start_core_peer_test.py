#!/usr/bin/python3
"""The run asks the kernel whose sockets listen on the REST port before it
sends the API key there: a listener `nobody` made reads as nobody's, the
run's own as its own, over IPv4, the wildcard address and dual-stack IPv6
alike. A connection a `nobody` process accepted from the run's listener
(nginx's workers under root) still reads as the run's, and a listener on
another address of the port, which 127.0.0.1 does not reach, is not read.
The run's request to the REST port then sends nothing to nobody's listener
and fails naming it, and takes its own listener's answer.

    start_core_peer_test.py <source tree>
"""

import os
import socket
import subprocess
import sys
import threading
import types

NOBODY = 65534


def listener(family, host, port=0, v6only=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    s.bind((host, port))
    s.listen(4)
    return s


def as_nobody(work):
    """work() run in a child as nobody, held until the returned end() is
    called; work's int result is handed back."""
    ready_r, ready_w = os.pipe()
    end_r, end_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(end_w)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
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


def http_listener(report):
    """A listener on 127.0.0.1 that answers 200 to one request and writes
    what it was sent to the file descriptor report; its port."""
    s = listener(socket.AF_INET, "127.0.0.1")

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


def run_request(core, port):
    """core.Core's request with the API key to port, with just what it
    reads of its run and its core: (status, None) or (None, the failure)."""
    sleeper = subprocess.Popen(["sleep", "60"])
    wake_r, wake_w = os.pipe()
    request = core.Core.__new__(core.Core)
    request.port = port
    request.pidfd = os.pidfd_open(sleeper.pid)
    request.r = types.SimpleNamespace(wake=wake_r, stops=types.SimpleNamespace(count=0),
                                      pause=lambda seconds, fds=(): set())
    try:
        return request.status("/admin/config/zone", "the-api-key"), None
    except core.Failed as failure:
        return None, str(failure)
    finally:
        sleeper.kill()
        sleeper.wait()
        for fd in (request.pidfd, wake_r, wake_w):
            os.close(fd)


def main():
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import core
    import peer

    if os.geteuid() != 0:
        print("skipped: a listener of another account needs root")
        return 77
    me = os.geteuid()
    failed = 0

    def expect(name, port, owners):
        nonlocal failed
        read = peer.listener_owners(port)
        print(f"{name}: {sorted(read)}")
        if read != owners:
            failed += 1
            print(f"  expected {sorted(owners)}")

    for name, family, host, v6only in [("IPv4 on loopback", socket.AF_INET, "127.0.0.1", None),
                                       ("IPv4 on the wildcard address", socket.AF_INET, "0.0.0.0", None),
                                       ("dual-stack IPv6", socket.AF_INET6, "::", 0)]:
        s = listener(family, host, v6only=v6only)
        expect(f"{name}, the run's", s.getsockname()[1], {me})
        s.close()
        port, end = as_nobody(lambda: (lambda k: (k.getsockname()[1], k))(listener(family, host, v6only=v6only)))
        expect(f"{name}, nobody's", port, {NOBODY})
        end()

    s = listener(socket.AF_INET, "0.0.0.0")
    port = s.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    _, end = as_nobody(lambda: (0, s.accept()))
    expect("the run's listener, its connection accepted by nobody", port, {me})
    end()
    c.close()
    s.close()

    s = listener(socket.AF_INET, "127.0.0.1")
    port = s.getsockname()[1]
    _, end = as_nobody(lambda: (0, listener(socket.AF_INET, "127.0.0.2", port)))
    expect("nobody's listener on 127.0.0.2 beside the run's on 127.0.0.1", port, {me})
    end()
    s.close()

    for name, account in [("the run's", me), ("nobody's", NOBODY)]:
        report_r, report_w = os.pipe()
        if account == me:
            port, kept = http_listener(report_w)
            end = kept.close
        else:
            port, end = as_nobody(lambda: http_listener(report_w))
            os.close(report_w)
        status, failure = run_request(core, port)
        sent = os.read(report_r, 4096)
        os.close(report_r)
        end()
        print(f"the run's request to {name} listener: {status or failure}; it got {sent[:40]!r}")
        if account == me and (status != 200 or b"apikey: the-api-key" not in sent):
            failed += 1
            print("  expected 200, and the key sent")
        if account != me and (failure is None or f"uid {NOBODY} listens" not in failure or sent != b"-"):
            failed += 1
            print("  expected nothing sent and a failure naming the listener")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
