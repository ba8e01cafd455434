#!/usr/bin/python3
"""The run's waits for its core's answers (Core.waits in
scripts/start-core/core.py) take only the status each wants: 403 from
/admin/schema once the core has started, 401 from /admin/config/zone once
it serves the items. Each row answers one path with another status first
(a route not there yet, nginx's 503 while it reloads, an answer without
the key's check); the run must ask again, and say it runs only after the
status it wants. A loopback server of the run's account answers; the
steps between (the administrator, the API key) are taken as done, and the
core is a stand-in process proven to run still at each verdict.

  start_core_waits_test.py <source tree>
"""

import io
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

STARTED = "/admin/schema"
SERVING = "/admin/config/zone"
WANTED = {STARTED: 403, SERVING: 401}
READY = "quorvex-core runs"


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


class Rest:
    """A loopback HTTP server that answers each path from its list, the
    last answer again once the list is used up, and counts the requests."""

    def __init__(self, answers):
        self.answers = {path: list(codes) for path, codes in answers.items()}
        self.asked = {path: 0 for path in answers}
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                head = b""
                try:
                    while b"\r\n\r\n" not in head and len(head) < 8192:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    words = head.split(b"\r\n", 1)[0].split()
                    path = words[1].decode() if len(words) >= 2 else ""
                    codes = self.answers.get(path, [404])
                    code = codes.pop(0) if len(codes) > 1 else codes[0]
                    if path in self.asked:
                        self.asked[path] += 1
                    connection.sendall(f"HTTP/1.1 {code} Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                       .encode())
                except OSError:
                    pass

    def close(self):
        # Wakes the accept under way, which a close alone does not.
        self.socket.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.socket.close()


def run_waits(core, answers, folder):
    """core.Core's waits against a Rest of answers: (what the run said, the
    requests per path, the run's exception or None)."""
    rest = Rest(answers)
    stand_in = subprocess.Popen(["sleep", "infinity"])
    wake_r, wake_w = os.pipe()
    run = core.Core(types.SimpleNamespace(wake=wake_r, stops=types.SimpleNamespace(count=0, by="a signal"),
                                          pause=lambda seconds, fds=(): set()),
                    folder, {"api_key": "K", "admin_name": "admin"}, rest.port, "psql", first_run=False)
    # Not waited for yet, so its pid is still its own.
    run.pidfd = os.pidfd_open(stand_in.pid)
    run.log_lines = core.Lines(core.LOG)
    # The steps between the two waits, taken as done.
    run.admin_stored = lambda: True
    run.store_key = lambda: ""
    said = io.StringIO()
    kept, sys.stdout = sys.stdout, said
    try:
        try:
            run.waits(time.monotonic())
            raised = None
        except Exception as error:  # noqa: BLE001  (the verdict names it)
            raised = error
        finally:
            sys.stdout = kept
        if select.select([run.pidfd], [], [], 0)[0]:
            raise HarnessError("the stand-in core ended during the waits")
        return said.getvalue(), dict(rest.asked), raised
    finally:
        try:
            signal.pidfd_send_signal(run.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it has ended
        stand_in.wait()
        rest.close()
        for fd in (run.pidfd, wake_r, wake_w):
            os.close(fd)


def main():
    sys.path.insert(0, os.path.join(sys.argv[1], "scripts", "start-core"))
    import core

    os.environ.pop("VRK_START_CORE_TEST_HOLD", None)
    failed = 0
    # The path answered first with another status, and that status.
    rows = [(STARTED, 401), (STARTED, 404), (STARTED, 503), (STARTED, 200),
            (SERVING, 403), (SERVING, 404), (SERVING, 503), (SERVING, 200)]
    with tempfile.TemporaryDirectory(prefix="vrk-waits-") as folder:
        os.chdir(folder)
        os.makedirs(os.path.dirname(core.LOG))
        for path, first in rows:
            answers = {p: ([first] if p == path else []) + [wanted] for p, wanted in WANTED.items()}
            said, asked, raised = run_waits(core, answers, folder)
            expected = {p: 2 if p == path else 1 for p in WANTED}
            ok = raised is None and READY in said and asked == expected
            print(f"{'ok  ' if ok else 'FAIL'} {path} answered {first}, then {WANTED[path]}: asked again")
            if not ok:
                failed += 1
                first_line = said.strip().split("\n", 1)[0]
                print(f"     requests {asked}, expected {expected}; raised {raised!r}; said {first_line!r}")
        os.chdir("/")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
