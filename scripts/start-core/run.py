"""What every step of a run shares: its stops, the stop request of
`./quorvex-core --stop`, the test hook's holds, its lines and its end.

A stop is a signal (__main__ counts it, and hands it to the core once the
core runs) or the request file. Before the core is started, a stop is acted
on between two steps (stop_point), so that the step under way, which may be
writing the installation's files, ends whole.
"""

import ctypes
import os
import select
import signal
import sys
import time

# The request `./quorvex-core --stop` leaves in the run-time folder while no
# core holds the installation's lock (kStartStopRequestName).
REQUEST = "start-core.stop"
# How long the test hook holds a step at the most.
HOLD_SECONDS = 120
# prctl(2)
PR_SET_PDEATHSIG = 1


def held(name):
    """Whether the test hook holds the run at name: VRK_START_CORE_TEST_HOLD
    names one point, or several separated by commas."""
    return name in os.environ.get("VRK_START_CORE_TEST_HOLD", "").split(",")


def ends_with_run():
    """A preexec_fn for a child that must end with the run however the run
    ends, SIGKILL included: the kernel sends it SIGTERM, the stop it takes
    from the run, when the run's process goes. A child whose run went before
    the signal was armed ends at once. Between fork and exec, in a run of
    one thread, whose thread is the one the kernel watches."""
    libc = ctypes.CDLL(None, use_errno=True)
    run = os.getpid()

    def tie():
        if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0 or os.getppid() != run:
            os._exit(128 + signal.SIGTERM)
    return tie


class Refused(Exception):
    """Ends the run before the core is started: the line for standard error
    and the exit code."""

    def __init__(self, line, code=1):
        super().__init__(line)
        self.code = code


def say(text, stream=None):
    """A line on a terminal that may have hung up: a write that fails ends
    nothing."""
    stream = stream or sys.stdout
    try:
        stream.write(text + "\n")
        stream.flush()
    except OSError:
        pass


def end(code):
    """Ends the process with code. Python's own shutdown is skipped: it puts
    the default handlers back, and a stop that came then would end the run
    on the signal after all."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    os._exit(code)


class Run:
    def __init__(self, stops, wake):
        self.stops = stops
        # Readable once a signal has come (signal.set_wakeup_fd).
        self.wake = wake
        # A request older than the run was left for an earlier one. File
        # times come from a coarse clock, which may lag this one a little.
        self.began = time.time() - 1.0
        # The installation folder, opened, and the run's hold in it (a
        # descriptor, locked) once it has one.
        self.folder = None
        self.hold = None
        self.step = "reading its arguments"

    def pause(self, seconds, fds=()):
        """Waits up to seconds, less once a signal comes or one of fds turns
        readable; the fds that did."""
        poller = select.poll()
        poller.register(self.wake, select.POLLIN)
        for fd in fds:
            poller.register(fd, select.POLLIN)
        ready = {fd for fd, _ in poller.poll(max(0, int(seconds * 1000)))}
        if self.wake in ready:
            try:
                while os.read(self.wake, 512):
                    pass
            except BlockingIOError:
                pass
        self.take_request()
        return ready & set(fds)

    def take_request(self):
        """Takes the request `--stop` left as a stop; one left before the run
        began is removed without one. Reached through the locked folder,
        never through a link."""
        if self.folder is None:
            return
        try:
            runtime = os.open("run", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.folder)
        except OSError:
            return  # not laid out yet: --stop cannot run there
        try:
            left = os.stat(REQUEST, dir_fd=runtime, follow_symlinks=False)
            os.unlink(REQUEST, dir_fd=runtime)
        except FileNotFoundError:
            return
        except OSError as error:
            say(f"cannot take the stop request {REQUEST} in the run-time folder: {error.strerror}", sys.stderr)
            return
        finally:
            os.close(runtime)
        if left.st_mtime >= self.began:
            self.stops.take("./quorvex-core --stop")

    def stop_point(self):
        """Ends the run here when a stop has come before the core started."""
        self.take_request()
        if self.stops.count:
            say(f"stopped by {self.stops.by} before quorvex-core was started, while {self.step}; nothing runs")
            end(0)

    def begin_step(self, name, words):
        """Ends the step before (at a stop, there) and begins the step name,
        words in the line of a stop; the test hook holds the run there until
        the stop has come."""
        self.stop_point()
        self.step = words
        if held(name):
            say(f"(test hook) held at {name}")
            deadline = time.monotonic() + HOLD_SECONDS
            while not self.stops.count and time.monotonic() < deadline:
                self.pause(0.1)
