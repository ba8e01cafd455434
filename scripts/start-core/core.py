"""quorvex-core as the run's child: started, waited for, handed every stop,
and its end told.

The core runs in a session of its own, so that a Ctrl-C in the terminal
reaches it only through the run (nginx and the cluster must not get it
before the core does), and is held through a pidfd, so that a stop reaches
that process and no other, never one that has ended. It ends with the
run however the run ends: a run killed alone leaves it SIGTERM from the
kernel (run.ends_with_run), which it takes as any stop. A core ended alone
by another signal stops nothing it started: its keeper (keeper.py), started
beside it, stops what it left once it has ended, as the run asks, or by
itself when the run is gone. Beside it the run
waits for its answers: the REST port in normal mode, the administrator of
ignition.ini in setup.users, the API key stored, the items served. Each wait
asks again every half second within its bound; a stop, or the core's end,
ends them at once, with the psql they run. What a step cut short by a stop
reports is no failure.
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import cluster
import lockwait
import peer
from run import Refused, ends_with_run, held, say

ENDED_EARLY = "quorvex-core ended on the signal before it had started anything"
# Each with what the stop came by: "a signal", or `--stop`'s request.
NOT_STARTED = "stopped by {} before quorvex-core was started, while starting it"
WHILE_STARTING = "stopped by {} while quorvex-core was starting"
# The core logs the first as a stop signal comes, before it stops anything;
# the second, its last line, names why it stopped.
STOP_LOGGED = ("(core.main) Stop signal received", "[msgid: 7293]")
CORE_STOPPED = ("(core.main) Core stopped", "[msgid: 7296]")
HOLD_SECONDS = 120
# What one request or one psql may cost: the core's own connect time limit
# (docs/configuration.md), for the whole exchange.
REQUEST_SECONDS = 10
PSQL_SECONDS = 30
# What is read of a log at the most, from its end.
READ_LIMIT = 1 << 20
# In the installation folder.
LOG = "data/logs/core.log"
CONSOLE = "data/logs/core-console.log"
LOCK = "run/quorvex-core.lock"
# What quorvex-core --stop-leftovers may take at the most: its own bounds
# are 60 s for the cluster's fast shutdown, then 10 s for its forced end,
# 10 s for nginx, 30 s for a start of the server under way to write its
# process id file, and 10 s each for what it could not look at to end by
# itself and for what is left of a making or a start to be ended.
LEFTOVERS_SECONDS = 200
# Found now: the run works in the installation folder later on.
KEEPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keeper.py")
# How long the keeper may take to end once told that nothing is left.
KEEPER_SECONDS = 10
# How long the API key's UPDATE waits for a lock another session holds
# (VRK_START_CORE_LOCK_TIMEOUT for tests), well within PSQL_SECONDS: the
# server ends the wait, and who held the lock is named.
LOCK_TIMEOUT_SECONDS = 15
# While a statement waits for a lock, its holder is looked for this often.
LOCK_LOOK_SECONDS = 0.1


def lock_timeout():
    """The key's lock wait in seconds: VRK_START_CORE_LOCK_TIMEOUT, else the
    default; a value that is no whole number of seconds well within the
    psql's own bound is refused."""
    given = os.environ.get("VRK_START_CORE_LOCK_TIMEOUT", "")
    if not given:
        return LOCK_TIMEOUT_SECONDS
    most = PSQL_SECONDS - REQUEST_SECONDS
    if not given.isdigit() or not 1 <= int(given) <= most:
        raise Refused(f"VRK_START_CORE_LOCK_TIMEOUT must be a number of seconds from 1 to {most}", 2)
    return int(given)


def ignore_stops():
    """A preexec_fn for a child that takes no stop from the run: stopping is
    what it does."""
    for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signo, signal.SIG_IGN)


class Over(Exception):
    """The waits are over: a stop came, or the core ended."""


class Failed(Exception):
    """A wait whose time is up, or an API key that could not be stored."""


class Stranger(Failed):
    """Another account's socket where the core's nginx should answer: told
    in one line, without the core's log, which holds nothing about it."""


def matches(line, marks):
    at = line.find(marks[0])
    return at >= 0 and line.find(marks[1], at) >= 0


class Lines:
    """This run's lines of a file the core appends to: from where the file
    ended as the run began, or all of it once it is shorter (rotated)."""

    def __init__(self, path):
        self.path = path
        self.start = self._size()
        self.scanned = self.start
        self.stop_seen = False

    def _size(self):
        try:
            return os.stat(self.path).st_size
        except OSError:
            return 0

    def read(self, start, limit=READ_LIMIT):
        try:
            with open(self.path, "rb") as file:
                size = os.fstat(file.fileno()).st_size
                if size < start:
                    start = 0
                file.seek(max(start, size - limit))
                return file.read(limit), start
        except OSError:
            return b"", start

    def lines(self):
        data, _ = self.read(self.start)
        return data.decode("utf-8", "replace").split("\n")

    def last(self, pick):
        for line in reversed(self.lines()):
            if pick(line):
                return line
        return ""

    def stop_logged(self):
        """Whether the core has logged a stop signal in this run: whatever a
        wait meets afterwards is the stop's doing. Read on from where the
        last look ended, whole lines only."""
        if not self.stop_seen:
            data, start = self.read(self.scanned)
            if start < self.scanned:
                self.scanned = 0
            whole = data[:data.rfind(b"\n") + 1]
            self.scanned += len(whole)
            self.stop_seen = any(matches(line, STOP_LOGGED) for line in whole.decode("utf-8", "replace").split("\n"))
        return self.stop_seen


class Core:
    def __init__(self, r, inst, state, port, psql, first_run):
        self.r = r
        self.state = state
        self.port = port
        self.psql = psql
        self.first_run = first_run
        # Read relative to the installation folder the run holds and works
        # in; the paths are only printed.
        self.log, self.log_here = os.path.join(inst, LOG), LOG
        self.console, self.console_here = os.path.join(inst, CONSOLE), CONSOLE
        self.url = f"http://127.0.0.1:{port}"
        self.process = None
        self.pidfd = None
        # keeper.py, and the pipe the run's word goes through.
        self.keeper = None
        self.order = None
        self.answered = False
        # Ended by a signal that is no stop (SIGKILL, a crash): it stopped
        # nothing of what it had started.
        self.killed = False

    # --- the core itself ----------------------------------------------------

    def run(self):
        say("== Starting quorvex-core: the first start creates the cluster and the database" if self.first_run
            else "== Starting quorvex-core")
        if held("launch"):
            say("(test hook) held at launch")
            deadline = time.monotonic() + HOLD_SECONDS
            while not self.r.stops.count and time.monotonic() < deadline:
                self.r.pause(0.1)
        if self.r.stops.count:
            say(f"{NOT_STARTED.format(self.r.stops.by)}; nothing runs")
            return 0
        self.log_lines = Lines(self.log_here)
        self.console_lines = Lines(self.console_here)
        started = time.monotonic()
        try:
            try:
                self.launch()
            except OSError as error:
                say(f"cannot start quorvex-core: {error.strerror}", sys.stderr)
                return self.finish(127)
            try:
                self.waits(started)
            except Over:
                pass
            except Stranger as stranger:
                if not self.over():
                    say(f"ERROR: {stranger}", sys.stderr)
                    return self.stopped_failing()
            except Failed as failure:
                if not self.over():
                    return self.failed(str(failure))
            return self.finish(self.wait_end())
        finally:
            # Whatever ends the run takes the core along, which takes nginx
            # and its cluster along.
            if self.process is not None and self.process.returncode is None:
                self.r.stops.hand_on()
                self.wait_end()
            self.release_keeper()

    def launch(self):
        out = os.open(self.console_here, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        try:
            # Started in the folder the run holds and works in. It ends with
            # the run, also when the run is killed alone: nobody else would
            # print, watch or stop it.
            self.process = subprocess.Popen(["./quorvex-core"], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                            start_new_session=True, preexec_fn=ends_with_run())
        finally:
            os.close(out)
        # Not waited for before this, so its pid is still its own.
        self.pidfd = os.pidfd_open(self.process.pid)
        self.r.stops.core = self.pidfd
        # A stop that came as it was started had nobody to hand it to.
        if self.r.stops.count:
            self.r.stops.hand_on()
        self.start_keeper()

    def start_keeper(self):
        """keeper.py beside the core, before the core can have started
        anything: it holds the core through a pidfd of its own and waits for
        the run's word once the core has ended. Not tied to the run: it is
        there for a run killed alone. A keeper that cannot be started leaves
        the run to stop what a killed core left itself, as before."""
        order, self.order = os.pipe()
        try:
            self.keeper = subprocess.Popen(
                [sys.executable, "-I", "-B", KEEPER, str(self.process.pid), str(self.pidfd), str(order)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                pass_fds=(self.pidfd, order), start_new_session=True, preexec_fn=ignore_stops)
        except OSError as error:
            say(f"cannot start {KEEPER}: {error.strerror}; should this run be killed with its core, what the core "
                "left would run on", sys.stderr)
            os.close(self.order)
            self.order = None
        finally:
            os.close(order)

    def tell_keeper(self, word):
        """The run's word to the keeper; False when it is gone."""
        if self.order is None:
            return False
        try:
            os.write(self.order, (word + "\n").encode("ascii"))
            return True
        except OSError:
            return False

    def release_keeper(self):
        """Tells a keeper still waiting that nothing is left to stop, and
        waits for its end."""
        keeper, self.keeper = self.keeper, None
        if keeper is not None:
            self.tell_keeper("none")
            try:
                keeper.communicate(timeout=KEEPER_SECONDS)
            except subprocess.TimeoutExpired:
                # Not waited for yet, so its pid is still its own.
                keeper.kill()
                keeper.communicate()
        if self.order is not None:
            os.close(self.order)
            self.order = None

    def ended(self):
        return bool(select.select([self.pidfd], [], [], 0)[0])

    def over(self):
        return bool(self.r.stops.count) or self.ended() or self.log_lines.stop_logged()

    def wait_end(self):
        """Waits for the core's end (taking requests meanwhile): its exit
        code, 128 + the signal that ended it."""
        while not self.ended():
            self.r.pause(0.5, [self.pidfd])
        code = self.process.wait()
        self.r.stops.core = None
        os.close(self.pidfd)
        self.killed = code < 0 and -code not in (signal.SIGTERM, signal.SIGINT)
        return 128 - code if code < 0 else code

    def finish(self, code):
        """Says how the core ended, and the run's exit code."""
        if code in (128 + signal.SIGTERM, 128 + signal.SIGINT):
            # Ended by the signal itself: it came before the core had set
            # its handler, which it does before it starts anything, or
            # before the core was even started. Nothing else ran.
            say(ENDED_EARLY)
            code = 0
        elif code == 0 and not self.answered:
            # The core ends with 0 only after a stop signal.
            say(WHILE_STARTING.format(self.r.stops.by))
        say(f"quorvex-core stopped with exit code {code}")
        if code != 0:
            self.report_failure(code)
        if self.killed:
            self.stop_leftovers()
        return code

    def failed(self, why):
        say(f"{why}; the end of its log ({self.log}):", sys.stderr)
        data, _ = Lines(self.log_here).read(0, 64 * 1024)
        for line in data.decode("utf-8", "replace").rstrip("\n").split("\n")[-30:]:
            say(line, sys.stderr)
        return self.stopped_failing()

    def stopped_failing(self):
        """Stops the core after a failure of the run's own: 1."""
        self.r.stops.hand_on()
        self.wait_end()
        if self.killed:
            self.stop_leftovers()
        return 1

    def stop_leftovers(self):
        """What a core killed alone left running: its nginx ends on its
        own, its cluster runs on. Stopped by the core program's own mode,
        which proves what it stops as the core's stop does and holds the
        installation's lock meanwhile; what it says is the run's last lines.
        The keeper becomes that mode, so that it is under way whatever
        becomes of the run; the mode takes no stop and no broken pipe, and
        ends within its own bounds, a SIGKILL of the run meanwhile
        included."""
        say("stopping what it left running: ./quorvex-core --stop-leftovers")
        child, self.keeper = self.keeper, None
        if child is None or not self.tell_keeper("stop"):
            if child is not None:
                child.communicate()
            try:
                child = subprocess.Popen(["./quorvex-core", "--stop-leftovers"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                         preexec_fn=ignore_stops)
            except OSError as error:
                say(f"cannot start quorvex-core --stop-leftovers: {error.strerror}; its cluster may still run",
                    sys.stderr)
                return
        if not self.relay(child, time.monotonic() + LEFTOVERS_SECONDS):
            # Not waited for yet, so its pid is still its own.
            child.kill()
            say(f"quorvex-core --stop-leftovers did not end within {LEFTOVERS_SECONDS} s; what the core left may "
                "still run", sys.stderr)
        child.communicate()

    @staticmethod
    def relay(child, deadline):
        """Says the child's lines as they come, each on the stream it used,
        until it has closed both; whether it did by the deadline."""
        streams = {child.stdout.fileno(): [b"", sys.stdout], child.stderr.fileno(): [b"", sys.stderr]}
        poller = select.poll()
        for fd in streams:
            poller.register(fd, select.POLLIN)
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            for fd, _ in poller.poll(int(left * 1000) + 1):
                chunk = os.read(fd, 65536)
                entry = streams[fd]
                data = entry[0] + chunk
                if chunk:
                    *whole, entry[0] = data.split(b"\n")
                else:
                    # Its end: a last line without its new line too.
                    whole = [data] if data else []
                    poller.unregister(fd)
                    del streams[fd]
                for line in whole:
                    say(line.decode("utf-8", "replace"), entry[1])
        return True

    def report_failure(self, code):
        """Why the core ended. The last line it logs names the reason; the
        ERROR lines before it may be no more than what the stop itself
        caused. A core refused before it opened its log printed the reason as
        its one "ERROR: " line; a killed core left neither."""
        err = sys.stderr
        line = self.log_lines.last(lambda text: matches(text, CORE_STOPPED))
        if line:
            say(f"why it stopped: {line}", err)
            say(f"its log: {self.log}", err)
            return
        line = self.console_lines.last(lambda text: text.startswith("ERROR: "))
        if line:
            say(f"why it stopped: {line}", err)
        else:
            line = self.console_lines.last(lambda text: text.strip() != "")
            if code > 128:
                say(f"it was ended by signal {code - 128}", err)
            say(f"it said nothing of why it stopped; the last line it printed: {line or '(none)'}", err)
            if os.path.isfile(self.log_here):
                say(f"its log: {self.log}", err)
        say(f"its console: {self.console}", err)

    # --- the waits for its answers --------------------------------------------

    def check(self):
        # A stop `--stop` sent the core itself is a stop all the same.
        if self.over():
            raise Over()

    def hold(self, name):
        """The test hook within the waits: held until the core has logged
        the stop."""
        if not held(name):
            return
        say(f"(test hook) held at {name}")
        deadline = time.monotonic() + HOLD_SECONDS
        while not self.log_lines.stop_logged() and not self.ended() and time.monotonic() < deadline:
            self.r.pause(0.1, [self.pidfd])

    def wait_until(self, seconds, words, condition):
        deadline = time.monotonic() + seconds
        while True:
            self.check()
            if condition():
                return
            if time.monotonic() >= deadline:
                raise Failed(f"quorvex-core did not get there within {seconds} s ({words})")
            self.r.pause(0.5, [self.pidfd])

    def waits(self, started):
        self.hold("starting")
        self.wait_until(900, "starting", lambda: self.status("/admin/schema") == 403)
        self.hold("admin")
        self.database = ""
        self.wait_until(300, "storing the administrator of ignition.ini", self.admin_stored)
        self.hold("key")
        self.check()
        why = self.store_key()
        if why:
            # What psql says counts only when no stop came meanwhile.
            self.check()
            raise Failed(f"the API key could not be stored: {why}")
        self.hold("answer")
        # The start's own ignition pass reloads nginx; an answer then is no
        # answer. Asked without a key: 401 comes from the items' route once
        # the core reads its users, where the key stored just now is read
        # at its first use.
        self.wait_until(300, "serving the items", lambda: self.status("/admin/config/zone") == 401)
        self.answered = True
        self.ready(started)

    def ready(self, started):
        # The core's own pid, as its lock file and `--stop` name it: it
        # answered, so it holds the lock and has written its pid there.
        pid = ""
        try:
            with open(LOCK, "rb") as lock:
                pid = "".join(c for c in lock.read(32).decode("ascii", "replace") if c.isdigit())
        except OSError:
            pass
        key = self.state.get("api_key", "")
        # A terminal that hung up meanwhile takes no lines; the run still
        # answered.
        say(f"""
quorvex-core runs (pid {pid or 'unknown'}, ready in {int(time.monotonic() - started)} s); its log is {self.log}

  REST address:   {self.url}
  Administrator:  {self.state.get('admin_name', '')}
  Password:       {self.state.get('admin_password', '')}
  API key:        {key}   (send it in the header "apikey")

Try it:
  curl -s -H 'apikey: {key}' {self.url}/admin/config/zone
  curl -s -H 'apikey: {key}' -H 'Content-Type: application/json' -d '{{"name": "lab", "networks": ["10.0.0.0/8"]}}' {self.url}/admin/config/zone
  curl -s -H 'apikey: {key}' {self.url}/admin/export

Press Ctrl-C to stop it.""")

    def admin_stored(self):
        done, out = self.sql("postgres", "SELECT datname FROM pg_database WHERE datname LIKE 'tessarine_core%' "
                                         "ORDER BY 1 LIMIT 1")
        self.database = out.strip() if done else ""
        if not self.database:
            return False
        done, out = self.sql(self.database, "SELECT count(*) FROM setup.users WHERE name = :'admin' "
                                            "AND directory_id = 1")
        return done and out.strip() == "1"

    def woken(self, fds, deadline):
        """Waits until one of fds (fd, events) is ready, or a stop comes,
        the core ends or the deadline passes; whether one is ready."""
        poller = select.poll()
        for fd, events in fds:
            poller.register(fd, events)
        poller.register(self.r.wake, select.POLLIN)
        poller.register(self.pidfd, select.POLLIN)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.r.stops.count or self.ended():
                return False
            ready = {fd for fd, _ in poller.poll(int(left * 1000) + 1)}
            if self.r.wake in ready:
                self.r.pause(0)  # drains it, and takes a request
            if ready & {fd for fd, _ in fds}:
                return True

    def status(self, path):
        """The HTTP status of a GET of path, 0 when none came: only the status
        line is read, within one bound for the whole exchange. It carries no
        secret: whoever made the socket, every process of nginx's workers'
        account could accept on it."""
        deadline = time.monotonic() + REQUEST_SECONDS
        request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nAccept-Encoding: identity\r\n"
                   "Connection: close\r\n\r\n").encode("latin-1")
        head = b""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            except OSError:
                return 0
            if not self.woken([(s.fileno(), select.POLLOUT)], deadline) \
                    or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                return 0
            # Another account's listener answers for nobody: looked at once
            # connected, the one that took the connection listens still. A
            # look that found none proves nothing.
            me = os.geteuid()
            strangers, found = peer.strangers(self.port, me)
            if strangers:
                listed = "; ".join(f"{peer.shown(s)} of {peer.account(s.uid)}" for s in strangers)
                if all(peer.seen_whole(s) for s in strangers):
                    raise Stranger(f"another account's socket takes connections to 127.0.0.1:{self.port}, not this "
                                   f"installation's nginx ({peer.account(me)}): {listed}; nothing was sent to it. "
                                   "Stop that program, or give this run another port with --port")
                # Without the kernel's socket diagnostics: what was not
                # seen is not said, and counts all the same.
                raise Stranger(f"another account's socket may take connections to 127.0.0.1:{self.port}, not this "
                               f"installation's nginx ({peer.account(me)}): {listed}; the kernel's socket "
                               "diagnostics could not be asked, and /proc/net/tcp6 does not tell whether an IPv6 "
                               "socket is IPv6-only, nor /proc/net/tcp* the device a socket is bound to; nothing "
                               "was sent to it. Stop that program, or give this run another port with --port")
            if not found:
                return 0
            while request:
                try:
                    request = request[s.send(request):]
                except BlockingIOError:
                    if not self.woken([(s.fileno(), select.POLLOUT)], deadline):
                        return 0
                except OSError:
                    return 0
            while b"\r\n" not in head and len(head) < 4096:
                if not self.woken([(s.fileno(), select.POLLIN)], deadline):
                    return 0
                try:
                    chunk = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    return 0
                if not chunk:
                    break
                head += chunk
        words = head.split(b"\r\n", 1)[0].split()
        if len(words) >= 2 and words[0].startswith(b"HTTP/") and words[1].isdigit():
            return int(words[1])
        return 0

    def start_psql(self, database, statement, separator=""):
        """psql started on the statement, on the cluster as the record's user,
        the admin's name and the API key bound as :'admin' and :'key' (given
        on its standard input, never on its command line): (child, pidfd),
        or (None, why) when the cluster's socket is not proven."""
        def quoted(value):
            return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
        script = (f"\\set admin {quoted(self.state.get('admin_name', ''))}\n"
                  f"\\set key {quoted(self.state.get('api_key', ''))}\n{statement};\n")
        # The password goes to the cluster's own socket alone, proven so
        # before each psql: any account may listen on a TCP port.
        folder = self.state.get("pg_host", "")
        why = cluster.unproven(folder)
        if why:
            return None, (f"the cluster's socket folder {folder} is not proven its server's, so its password "
                          f"is not sent there: {why}")
        environment = dict(os.environ, PGCONNECT_TIMEOUT=str(REQUEST_SECONDS),
                           PGPASSWORD=self.state.get("pg_password", ""))
        # In a process group of its own: a Ctrl-C in the terminal reaches
        # the run, which ends it itself. Never asks the terminal (-w).
        child = subprocess.Popen(
            [self.psql, "-X", "-q", "-At", "-w", "-v", "ON_ERROR_STOP=1", "-h", folder,
             "-p", self.state.get("pg_port", ""), "-U", self.state.get("pg_user", ""), "-d", database, "-f", "-"]
            + (["-F", separator] if separator else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
            process_group=0, preexec_fn=ends_with_run())
        pidfd = os.pidfd_open(child.pid)
        try:
            child.stdin.write(script.encode("utf-8"))
            child.stdin.close()
        except OSError:
            pass  # it ended already; its end says why
        return child, pidfd

    @staticmethod
    def psql_end(child, pidfd, ended):
        """Ends a psql of start_psql(), killed when it has not ended (ended
        False): (its exit code, its output, its errors)."""
        try:
            if not ended:
                try:
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # it has ended meanwhile
            code = child.wait()
            out = child.stdout.read(64 * 1024).decode("utf-8", "replace")
            errors = child.stderr.read(64 * 1024).decode("utf-8", "replace")
            return code, out, errors
        finally:
            os.close(pidfd)
            child.stdout.close()
            child.stderr.close()

    def sql(self, database, statement):
        """Runs the statement with psql (start_psql()): (done, what it
        printed: its output, else its errors)."""
        child, pidfd = self.start_psql(database, statement)
        if child is None:
            return False, pidfd
        ended = self.woken([(pidfd, select.POLLIN)], time.monotonic() + PSQL_SECONDS)
        code, out, errors = self.psql_end(child, pidfd, ended)
        if not ended:
            return False, ""
        return code == 0, out if code == 0 else errors

    def store_key(self):
        """Stores the API key in the administrator's row: "" once stored,
        else why not. The UPDATE waits lock_timeout() at the most for a lock
        another session holds; meanwhile a second session asks who holds it
        (lockwait.py), so that a wait the server ended names the lock and
        its holder as every lock wait of the system does."""
        wait = lock_timeout()
        update, pidfd = self.start_psql(self.database, (
            "SELECT pg_backend_pid();\n\\set VERBOSITY verbose\n"
            f"SET lock_timeout = '{wait}s';\n"
            "UPDATE setup.users SET api_key = :'key' WHERE name = :'admin' AND directory_id = 1"))
        if update is None:
            return pidfd
        out = update.stdout.fileno()
        os.set_blocking(out, False)
        printed = b""
        # The second session (child, pidfd) once the first said its own
        # process id; its row once it answered.
        watch = None
        holder = []
        # When the holder was seen, and when the wait ended: its words give
        # the holder's age at the end.
        seen_at = ended_at = None

        def watch_answer(ended):
            nonlocal watch, holder, seen_at
            code, row, _ = self.psql_end(*watch, ended)
            watch = ()
            if ended and code == 0 and row.strip():
                holder = row.rstrip("\n").split("\x1f")
                seen_at = time.monotonic()

        deadline = time.monotonic() + PSQL_SECONDS
        ended = False
        try:
            while not ended:
                fds = [(pidfd, select.POLLIN)]
                if watch is None:
                    fds.append((out, select.POLLIN))
                elif watch:
                    fds.append((watch[1], select.POLLIN))
                if not self.woken(fds, deadline):
                    break
                ended = bool(select.select([pidfd], [], [], 0)[0])
                if ended:
                    ended_at = time.monotonic()
                if watch is None:
                    try:
                        printed += os.read(out, 4096)
                    except BlockingIOError:
                        pass
                    waiter = printed.split(b"\n", 1)[0] if b"\n" in printed else b""
                    if waiter.isdigit() and not ended:
                        watch = self.start_psql(self.database, self.lock_watch(int(waiter), wait), "\x1f")
                        if watch[0] is None:
                            watch = ()
                elif watch and select.select([watch[1]], [], [], 0)[0]:
                    watch_answer(True)
        finally:
            if watch:
                # A wait the server ended has its answer on the way, or
                # none: the waiter has gone.
                watch_answer(ended and self.woken([(watch[1], select.POLLIN)], time.monotonic() + REQUEST_SECONDS))
            os.set_blocking(out, True)
            code, _, errors = self.psql_end(update, pidfd, ended)
        if seen_at is not None:
            holder = lockwait.aged(holder, (ended_at or time.monotonic()) - seen_at)
        if not ended:
            words = f"psql did not end within {PSQL_SECONDS} s"
            seen = lockwait.holder_text(holder)
            return f"{words}, waiting for {seen}" if seen else words
        if code == 0:
            return ""
        # Its words alone, without where in its script it was.
        said = " ".join(re.sub(r"^psql:<stdin>:[0-9]+: ", "", line.strip()) for line in errors.splitlines()
                        if line.strip() and not line.lstrip().startswith("LOCATION:"))
        if "55P03" in errors:
            return lockwait.wait_failure_text(f"psql: {said}", f"{wait}s", holder)
        return f"psql: {said}" if said else f"psql ended with exit code {code} and said nothing"

    @staticmethod
    def lock_watch(waiter, wait):
        """The second session's script: once the session waiter waits for a
        lock (asked every LOCK_LOOK_SECONDS, as long as it may wait and
        runs), who holds it, as one row of lockwait.HOLDER_QUERY."""
        looks = int((wait + REQUEST_SECONDS) / LOCK_LOOK_SECONDS)
        return (
            "DO $$ BEGIN\n"
            f"  FOR i IN 1..{looks} LOOP\n"
            # The view's rows are kept for the transaction otherwise.
            "    PERFORM pg_stat_clear_snapshot();\n"
            f"    EXIT WHEN EXISTS (SELECT 1 FROM pg_locks WHERE pid = {waiter} AND NOT granted)\n"
            f"      OR NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = {waiter});\n"
            f"    PERFORM pg_sleep({LOCK_LOOK_SECONDS});\n"
            "  END LOOP;\n"
            "END $$;\n"
            + lockwait.HOLDER_QUERY.replace("$1", f"'{waiter}'"))
