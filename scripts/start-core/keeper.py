"""The keeper of what the run's core may leave: started beside the core, in
a session of its own, it outlives the run by design until the core has
ended, so that a core ended alone by a signal (SIGKILL, a crash) never
leaves its cluster running with nobody to stop it, whenever the run itself
is killed, before it could say a word included.

Once the core has ended (its pidfd), it takes the run's word on its order
pipe: "stop" (the run saw the core killed) makes it
./quorvex-core --stop-leftovers in its own place, its lines going to the
run, which says them; "none" ends it. A run gone without a word (its pipe
at its end: the run was killed too) leaves the choice to the core's own
record: a core that ended by its own stop said so in run/quorvex-core.ended
before it let go of its lock; one that did not is stopped after, its lines
going to the core's console log. Stop signals and broken pipes never end
it: stopping is what it does, within the bounds of the mode it becomes.

  /usr/bin/python3 -I -B keeper.py <core pid> <core pidfd> <order fd>

Run in the installation folder. Standard library only, and no module of the
run's: -I leaves this file's folder off the path.
"""

import os
import select
import signal
import sys
import time

for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
    signal.signal(signo, signal.SIG_IGN)

# In the installation folder.
END = "run/quorvex-core.ended"
CONSOLE = "data/logs/core-console.log"
MODE = ["./quorvex-core", "--stop-leftovers"]
# How long the test hook holds it at the most (run.py's).
HOLD_SECONDS = 120


def say(text, stream=None):
    """A line for whoever still reads it: a write that fails ends nothing."""
    stream = stream or sys.stdout
    try:
        stream.write(text + "\n")
        stream.flush()
    except OSError:
        pass


def recorded_its_end(pid):
    """Whether the core pid said how it ended, as it does after its stop."""
    try:
        fd = os.open(END, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        head = os.read(fd, 64).split(b"\n", 1)[0].split(b" ")
    finally:
        os.close(fd)
    return len(head) == 2 and head[0] == str(pid).encode()


def word(order):
    """The run's word; "" once the run has gone without one."""
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = os.read(order, 64)
        except InterruptedError:
            continue
        if not chunk:
            return ""
        data += chunk
    return data.decode("ascii", "replace").strip()


def become_the_stop():
    """Execs the mode in this process's place; the stop signals stay
    ignored until it ignores them itself, and a broken pipe is its own
    concern again."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        os.execv(MODE[0], MODE)
    except OSError as error:
        say(f"cannot start {' '.join(MODE)}: {error.strerror}; what quorvex-core left may still run", sys.stderr)
        os._exit(127)


def main():
    core, pidfd, order = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    while not poller.poll():
        pass
    os.close(pidfd)
    said = word(order)
    if said == "none":
        return 0
    if said == "stop":
        if "leftovers" in os.environ.get("VRK_START_CORE_TEST_HOLD", "").split(","):
            # For tests: held until the run has gone, so that the mode's
            # lines go to a pipe nobody reads any more.
            say("(test hook) held at leftovers")
            gone = select.poll()
            gone.register(order, select.POLLIN)
            deadline = time.monotonic() + HOLD_SECONDS
            while time.monotonic() < deadline and not gone.poll(100):
                pass
        os.close(order)
        become_the_stop()
    os.close(order)
    if recorded_its_end(core):
        return 0
    # Nobody reads this process's lines any more: the console log does.
    try:
        log = os.open(CONSOLE, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
    except OSError:
        pass
    say(f"(start-core.sh) its run has gone and quorvex-core (pid {core}) ended without its stop: "
        f"{' '.join(MODE)}")
    become_the_stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
