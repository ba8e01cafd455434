"""Lays out a local installation of the core and runs quorvex-core on it in
the foreground until it is stopped, from programs already built
(scripts/run-core.sh installs and builds first, then runs this).

Usage: bash scripts/start-core.sh --build <build folder> [--dir <folder>]
                                  [--port <REST port>]
       bash scripts/start-core.sh -h | --help

  --build  the build folder whose programs and modules are copied into the
           installation at each run (required)
  --dir    the installation (default: demo-core at the top of the tree),
           87 bytes at the most; laid out on the first run, then reused
  --port   the REST port on 127.0.0.1 (default: the last run's when it is
           free, else a free one)

Once the core answers it prints its pid, the REST address, the
administrator's name, password and API key, and three curl lines to try.
Ctrl-C, SIGTERM (what scripts should send), SIGHUP, SIGQUIT or
./quorvex-core --stop in the installation stops it, with exit code 0;
under nohup a hang-up stops neither it nor its core.

Environment, as root: VRK_PG_ACCOUNT (default postgres) and
VRK_NGINX_ACCOUNT (default quorvex-nginx-<hash of nginx's prefix>), the
accounts PostgreSQL's tools and nginx's workers run as. For tests:
VRK_START_CORE_TEST_HOLD and VRK_START_CORE_LOCK_TIMEOUT
(docs/development.md).

Exit codes:
  0     stopped, or --help
  1     refused before the core was started ("build the project first:
        <path> is missing", the folder, another run or core on it, the
        REST port, ...), a core that did not answer in time, or an API key
        that could not be stored; the reason on standard error
  2     a command line it cannot use, or a test variable out of range
  127   quorvex-core could not be started
  other the core's own code, or 128 + the signal that ended it; or
        128 + the signal's number: a stop before the run could take it

More: docs/operations.md, "Running the demo script"; every exit code:
docs/configuration.md, "Exit codes".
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


# Started with SIGHUP ignored (nohup), the run keeps it ignored, as the core
# does: a hang-up then stops neither, and the core, started with it ignored
# too, keeps it so.
HANG_UP_IGNORED = signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
for signo in STOPS:
    if not (signo == signal.SIGHUP and HANG_UP_IGNORED):
        signal.signal(signo, on_stop)

import os  # noqa: E402  (after the handlers, on purpose)

# A signal also wakes whatever the run waits for.
wake, woken = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)

import start  # noqa: E402

start.main(stops, wake, __doc__)
