"""Lays out a local installation of the core and runs quorvex-core on it in
the foreground, from programs that are already built. scripts/run-core.sh
installs and builds first and then runs this; the test
tests/tools/core/run_core_script_test.sh runs it on the test build.

  bash scripts/start-core.sh --build <build folder> [--dir <folder>] [--port <REST port>]

--build   the build folder whose programs and extension modules are copied
          into the installation at each run.
--dir     the installation (default ./demo-core); laid out on the first run,
          reused as it is on later ones.
--port    the REST port on 127.0.0.1 (default: the one of the last run
          when it is free, else a free one; a stored one that is no port
          from 1 to 65535 is named and the run ends with 1).

One program holds the run: scripts/start-core/, run by Debian's
/usr/bin/python3 with its standard library, which scripts/start-core.sh
starts. It takes the installation's lock, checks the folders, lays the
installation out, copies the programs in, chooses the ports, starts the
core as its own child, hands every stop on to it, waits for its answers,
writes the API key, and ends with the core's exit code.

The first run writes the settings file, the connection-information file of
a local PostgreSQL cluster (through quorvex-postgres-info) and ignition.ini
with an administrator "admin" whose password is drawn at random
(layout.py). The layout counts only once it is whole: one cut short, by a
signal, a SIGKILL or a power cut, is laid out again by the next run ("==
Laying out the installation in <folder> again"), and so is one whose
settings name a connection record that is not there while no cluster was
made on it; with a cluster, the run names the folder to remove. The core
then creates and starts its own cluster, creates the database, starts nginx
and takes the administrator from ignition.ini. No route of the system hands
out API keys, so the run draws one as the system does (36 characters of
0-9A-F, as vrk::rest::UserFeature::generateApiKey) and stores it in the
administrator's row of setup.users. Once the core answers with that key it
prints the core's own pid (the one its lock file and `--stop` name), the
REST address, the administrator's name, password and API key and three curl
lines, and waits. When the core ends with an exit code other than 0 the run
ends with that code and prints why the core stopped (the core's "Core
stopped" line, or what it printed when it stopped before opening its log)
and where to read more: its log, or the file that holds what it printed.

Stopping: Ctrl-C (SIGINT), SIGTERM, a terminal that hangs up (SIGHUP),
Ctrl-\\ (SIGQUIT), or `./quorvex-core --stop` run in the installation
folder stops it at any moment, the same way each time: the core stops
nginx and its cluster, nothing of the installation or of the run is left
running, and the run ends with 0 and a line that says where it stopped,
where it still has somewhere to write it: "stopped by a signal before
quorvex-core was started, while <step>; nothing runs", "quorvex-core ended
on the signal before it had started anything", "stopped by a signal while
quorvex-core was starting", or, once it ran, "quorvex-core stopped with
exit code 0". What a step cut short by the stop reports (a psql that meets a
stopping cluster) is no failure. A stop before the core is started waits
for the step under way to end, so the installation's files stay whole.
`./quorvex-core --stop` signals the core that holds the installation's
lock; while none does (the run is still starting it) it leaves a stop
request in the run-time folder (run/start-core.stop), which the run takes
as it takes SIGTERM, and waits until the run has let go of the folder.

Scripts and supervisors stop it with SIGTERM. SIGINT stops it as well, also
when it was started with & from another non-interactive script, which
ignores SIGINT. scripts/start-core.sh starts the program with the stop
signals blocked, and the program sets its handlers before it lets them
through, so a stop that comes meanwhile waits for them. What is left is the
few milliseconds in which bash reads scripts/start-core.sh and env starts,
before the stop signals are blocked: a stop then ends it at once by the
signal (exit code 128 + the signal's number), before it has made anything,
or, for a SIGINT that came ignored, is lost. `--stop` sees a run from its
first step: the run locks the installation folder before anything else,
its folder checks included.

One run at a time on a folder: a second one started meanwhile stops at once
without touching it, as does a run on an installation whose core runs.
Nothing of a run outlives it outside the installation: the run keeps no
scratch, and what a run killed whole left in the installation (its files
written aside, the core's pg_ctl output) the next run removes.

As root, PostgreSQL's tools run as the account "postgres" (or
$VRK_PG_ACCOUNT), which the core arranges; that account and nginx's workers
must be able to pass through every folder above the installation. The
installation folder and every folder above it must belong to root and be
closed to other accounts' writes, or be sticky as /tmp is: an account that
could rename an entry there could put its own nginx in place of ours, which
the core runs as root. The build folder and every folder above it, down to
each program, follow the same rule, and the programs themselves must be
root's and closed to other accounts' writes. Both paths are checked as
given, link by link, before anything is made: a symbolic link on the way
must be root's too (one in a folder others may change is refused with that
folder), else the account that made it would choose where the installation
is laid out or which programs root runs.

Test hook: VRK_START_CORE_TEST_HOLD=<step> holds the run at the start of
that step until a stop has reached it (120 s at the most), printing "(test
hook) held at <step>", so that a test aims its stop at a step rather than at
a time. Steps: folders, layout, copy, port (the run before the core is
started; held until the run has the stop), launch (before the core is
started; held until the stop reaches the run, and the core is then not
started), starting, admin, key, answer (the waits for the core's answers;
held until the core has logged the stop).
VRK_START_CORE_TEST_HOLD=layout-<point> holds the layout at a point inside
it for a test to cut it short there (layout.py lists them).
"""

# The stop signals come blocked (scripts/start-core.sh): the handlers are
# set before anything else, and only then let through.
import signal

STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)


class Stops:
    """The stops taken so far, and the core's pidfd once it runs: each stop
    is handed to the core as SIGTERM as it comes."""

    def __init__(self):
        self.count = 0
        self.core = None

    def take(self):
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
