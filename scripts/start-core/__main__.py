"""Lays out a local installation of the core and runs quorvex-core on it in
the foreground until it is stopped, from programs that are already built.
scripts/run-core.sh installs and builds first, then runs this.

Usage: bash scripts/start-core.sh --build <build folder> [--dir <folder>] [--port <REST port>]
       bash scripts/start-core.sh -h | --help

  --build   the build folder whose programs and extension modules are copied
            into the installation at each run (required).
  --dir     the installation folder (default: demo-core at the top of the
            tree), 87 bytes at the most; laid out on the first run, reused
            as it is on later ones.
  --port    the REST port on 127.0.0.1 (default: the last run's when it is
            free, else a free one).

Once the core answers, it prints the core's pid, the REST address, the
administrator's name, password and API key, and three curl lines to try.
Stop it with Ctrl-C, SIGTERM (what scripts and supervisors should send),
SIGHUP or SIGQUIT, or with ./quorvex-core --stop in the installation
folder; it then ends with 0 and a line that says where it stopped. A core
ended alone by another signal (SIGKILL, a crash) leaves its cluster
running: the run stops what it left (quorvex-core --stop-leftovers) and
ends with the core's code. One run at a time works on a folder, holding
start-core.lock there: a second run stops at once.

Environment:
  VRK_PG_ACCOUNT    as root, the account PostgreSQL's tools run as (default
                    postgres); read by the core.
  VRK_NGINX_ACCOUNT as root, the account nginx's workers run as (default
                    quorvex-nginx, made when missing); read by the core.
  VRK_START_CORE_TEST_HOLD=<step>[,<step>...]
                    for tests: holds the run at the start of a step until a
                    stop has reached it (120 s at the most), printing
                    "(test hook) held at <step>". Steps before the core is
                    started: locked (after the folder is opened and a hold
                    already there taken, held until --dir names another
                    folder or a stop comes), folders,
                    layout, copy, port, launch (the core is then not
                    started). Steps while it waits for the core's answers,
                    held until the core has logged the stop: starting,
                    admin, key, answer. layout-<point> holds the layout at
                    a point inside it (layout.py lists them). leftovers
                    holds the stop of what a killed core left, before it
                    starts, until the run has gone.
  VRK_START_CORE_LOCK_TIMEOUT=<seconds>
                    for tests: how long the API key's UPDATE waits for a
                    lock another session holds, 1 to 20 (default 15); the
                    run then names the lock and the session that holds it.

Exit codes:
  0     stopped, or --help
  1     refused before the core was started (a folder longer than 87
        bytes, whose sockets would not fit, the folder checks, the hold
        file, another run or a core already on the folder, a stored REST
        port that is no port, a port in use, no psql), a core that did not
        answer in time, an API key that could not be stored, or another
        account listening on the REST port; the reason on standard error
  2     an argument it does not know, no --build, an option without its
        value, a --port that is no number from 1 to 65535, or a
        VRK_START_CORE_LOCK_TIMEOUT out of its range
  127   quorvex-core could not be started
  other the core's own exit code (quorvex-core --help lists them), or 128 +
        the signal that ended it (what it left running stopped first, and
        said); the reason and where to read more on standard error
  128 + the signal's number (130, 143, 129, 131): a stop in the first
        moments, before the run could take it; nothing was made

How a run behaves (its steps, what it prints, stops, root's folder rules,
a run cut short, timings): docs/operations.md in the source tree, from
"Running the demo script"; the hold file and --stop: docs/configuration.md.
"""

# The stop signals come blocked (scripts/start-core.sh): the handlers are
# set before anything else, and only then let through.
import signal

STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)


class Stops:
    """The stops taken so far, what the first came by, and the core's pidfd
    once it runs: each stop is handed to the core as SIGTERM as it comes."""

    def __init__(self):
        self.count = 0
        self.by = "a signal"
        self.core = None

    def take(self, by="a signal"):
        if not self.count:
            self.by = by
        self.count += 1
        self.hand_on()

    def hand_on(self):
        if self.core is not None:
            try:
                signal.pidfd_send_signal(self.core, signal.SIGTERM)
            except OSError:
                pass  # it has ended; the run reads its status


stops = Stops()


def on_stop(signo, frame):
    stops.take()


for signo in STOPS:
    signal.signal(signo, on_stop)

import os  # noqa: E402  (after the handlers, on purpose)

# A signal also wakes whatever the run waits for.
wake, woken = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)

import start  # noqa: E402

start.main(stops, wake, __doc__)
