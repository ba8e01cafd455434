"""Runs one program and hands every stop on to it; scripts/start-core.sh's
holder of its run and of the core.

    python3 stop-relay.py run  <script> [args...]               # the script's front
    python3 stop-relay.py core <console file> <status file> <program> [args...]  # the core, from the run

A shell that relays signals to another shell loses some: bash may drop a
trapped signal that comes as it starts a command substitution, or find a
job already gone from its table, and a pid kept after its process ended may
be anybody's. This program does the holding where signals are not racy: it
starts its one child itself, holds it through a pidfd (so a signal reaches
that process and no other, and never one that has ended), takes SIGTERM,
SIGINT, SIGHUP and SIGQUIT itself (a terminal that hangs up or a Ctrl-\
stops the run as a Ctrl-C does), and hands each on to the child as
SIGTERM. It never ends on a signal, so whoever waits for it always learns
how its child ended: its exit status is the child's, or 128 + the signal
that ended the child, as a shell tells it.

run:  the child is bash on the script with VRK_START_CORE_RUN=1 and SIGINT,
      SIGHUP and SIGQUIT ignored, so that what the terminal sends to the
      whole group reaches the run only through here. After a stop it says
      it again every half second until the run has taken it (it then makes
      the file named by VRK_START_CORE_STOP_TAKEN) or ended: bash may drop a
      trapped signal that comes as it starts a command substitution, and
      bash 5.2 may run a trap while it reads one, which cuts that read
      short, so no stop is said more often than it takes. A run that a stop ended before it could take it had
      started nothing: "stopped by a signal before quorvex-core was
      started; nothing runs", exit status 0.
      The run writes one line to the descriptor named by
      VRK_START_CORE_FRONT_FD once it holds its installation folder: the
      path of the stop request that `./quorvex-core --stop` leaves while no
      core holds the installation's lock. A request found there is taken
      (removed) as a stop; one older than this program was left for a run
      that had ended, and is removed without a stop.
core: the child runs in a session of its own, so that a Ctrl-C in the
      terminal does not reach it (nor nginx and the cluster it starts)
      before the run hands it on, with its output appended to the console
      file. A stop that comes before the child is
      started keeps it from starting (exit status 143). Start it with
      SIGTERM ignored, so that no signal ends it before its handler is set;
      a stop then is lost, and the run says it again. Its exit status is
      also left in the status file as it ends: bash's `wait` loses the end
      of a job that comes as a trapped signal cuts the wait short, and the
      run traps every stop.

What it prints goes to a terminal that may have hung up: a write that
fails is passed over.

Test hook: with VRK_START_CORE_TEST_HOLD=launch, "core" holds before it
starts the child until a stop comes (120 s at the most), printing
"(test hook) held at launch".
"""

import os
import select
import shutil
import signal
import sys
import tempfile
import time

signal.signal(signal.SIGPIPE, signal.SIG_DFL)

# Every stop a terminal or a supervisor sends.
STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)

# A stop request made before this is no stop of this run.
began = time.time()
mode, argv = sys.argv[1], sys.argv[2:]
console = status_file = None
if mode == "core":
    console, status_file, argv = argv[0], argv[1], argv[2:]
stops = 0
pidfd = None
# The run's mark of a stop taken (see run above).
taken = None


def say(text, stream=sys.stdout):
    try:
        print(text, file=stream, flush=True)
    except OSError:
        pass  # a terminal that hung up


def hand_on():
    if pidfd is not None:
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGTERM)
        except ProcessLookupError:
            pass  # it has ended; its status is read below


def leave_status(code):
    # Whole or not there: written aside, then renamed into place.
    aside = status_file + ".new"
    try:
        with open(aside, "w") as out:
            out.write(f"{code}\n")
        os.replace(aside, status_file)
    except OSError as error:
        say(f"cannot write {status_file}: {error.strerror}", sys.stderr)


def end(code):
    # Python puts the default handlers back as it shuts down, and a stop
    # said again then would end this program on the signal after all: the
    # signals are ignored from here on, and the shutdown skipped.
    for signo in STOPS:
        signal.signal(signo, signal.SIG_IGN)
    if status_file is not None:
        leave_status(code)
    if taken is not None:
        shutil.rmtree(os.path.dirname(taken), ignore_errors=True)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    os._exit(code)


def on_stop(signo, frame):
    global stops
    stops += 1
    hand_on()


for signo in STOPS:
    signal.signal(signo, on_stop)

if mode == "core" and os.environ.get("VRK_START_CORE_TEST_HOLD") == "launch":
    say("(test hook) held at launch")
    deadline = time.monotonic() + 120
    while stops == 0 and time.monotonic() < deadline:
        time.sleep(0.1)

if mode == "core" and stops:
    end(128 + signal.SIGTERM)

# Where the run tells the path of its stop request, and where it marks a
# stop as taken (see run above).
report = None
if mode == "run":
    taken = os.path.join(tempfile.mkdtemp(prefix="start-core-front."), "stop-taken")
    os.environ["VRK_START_CORE_STOP_TAKEN"] = taken
    argv = ["bash"] + argv
    os.environ["VRK_START_CORE_RUN"] = "1"
    report, told = os.pipe()
    os.set_inheritable(told, True)
    os.environ["VRK_START_CORE_FRONT_FD"] = str(told)
for stream in (sys.stdout, sys.stderr):
    try:
        stream.flush()
    except OSError:
        pass
pid = os.fork()
if pid == 0:
    try:
        for signo in STOPS:
            signal.signal(signo, signal.SIG_DFL)
        if mode == "run":
            os.close(report)
            for signo in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
                signal.signal(signo, signal.SIG_IGN)
        else:
            os.setsid()
            out = os.open(console, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
            os.dup2(out, 1)
            os.dup2(out, 2)
        os.execvp(argv[0], argv)
    except OSError as error:
        say(f"cannot start {argv[0]}: {error.strerror}", sys.stderr)
    os._exit(127)

# The child is not waited for before this, so its pid is still its own.
pidfd = os.pidfd_open(pid)
if stops:
    hand_on()
poller = select.poll()
poller.register(pidfd, select.POLLIN)
request = None
told_so_far = b""
if report is not None:
    os.close(told)
    poller.register(report, select.POLLIN)
while True:
    events = poller.poll(500)
    if any(fd == pidfd for fd, _ in events):
        break
    if report is not None and events:
        chunk = os.read(report, 4096)
        told_so_far += chunk
        if not chunk or b"\n" in told_so_far:
            poller.unregister(report)
            os.close(report)
            report = None
            if b"\n" in told_so_far:
                request = os.fsdecode(told_so_far.split(b"\n", 1)[0])
    if request is not None:
        try:
            asked = os.lstat(request).st_mtime >= began
            os.unlink(request)
        except FileNotFoundError:
            pass
        except OSError as error:
            say(f"cannot take the stop request {request}: {error.strerror}", sys.stderr)
            request = None
        else:
            if asked:
                stops += 1
                hand_on()
                continue
    # Said again every half second until taken; the signals themselves are
    # handed on as they come.
    if mode == "run" and stops and not os.path.exists(taken):
        hand_on()
_, status = os.waitpid(pid, 0)
done, pidfd = pidfd, None
os.close(done)

if os.WIFSIGNALED(status):
    if mode == "run" and stops and os.WTERMSIG(status) == signal.SIGTERM:
        say("stopped by a signal before quorvex-core was started; nothing runs")
        end(0)
    end(128 + os.WTERMSIG(status))
end(os.waitstatus_to_exitcode(status))
