#!/usr/bin/python3
"""scripts/start-core/keeper.py once the core it watches has ended: it
stops what the core left (./quorvex-core --stop-leftovers, in its own place)
when the run says so, and when the run has gone without a word, unless the
core's own record of its end (run/quorvex-core.ended) says that core, by its
pid, ended by its own stop. A record another process left (an earlier core,
a stop of leftovers) says nothing of this core. The run's word "none" ends
it with nothing stopped.

The core is a sleep the test kills; ./quorvex-core is a stand-in that notes
it was started, since the keeper's choice is what is tested here (the real
stop of leftovers runs in tests/tools/core/start_core_core_killed_test.sh).

  start_core_keeper_test.py <source folder>
"""

import os
import signal
import subprocess
import sys
import tempfile

STOP_NOTE = "--stop-leftovers\n"
GONE_LINE = ("(start-core.sh) its run has gone and quorvex-core (pid {}) ended without its stop: "
             "./quorvex-core --stop-leftovers")
# A bound for a keeper that hangs; a passing one ends at once.
KEEPER_SECONDS = 60


def run_keeper(keeper, word, record):
    """Runs the keeper on a core that is killed; word is what the run says
    ("" for a run gone without one), record what run/quorvex-core.ended
    holds ("core": this core's stop, "other": another process's, None:
    nothing). Whether the stop ran, the console log, the core's pid, and
    the keeper's exit code and output."""
    with tempfile.TemporaryDirectory(prefix="vrk-keeper-") as inst:
        os.makedirs(os.path.join(inst, "run"))
        os.makedirs(os.path.join(inst, "data", "logs"))
        stand_in = os.path.join(inst, "quorvex-core")
        with open(stand_in, "w", encoding="ascii") as script:
            script.write('#!/bin/sh\necho "$@" >>stopped\n')
        os.chmod(stand_in, 0o755)
        core = subprocess.Popen(["/bin/sleep", "600"])
        pidfd = os.pidfd_open(core.pid)
        order_r, order_w = os.pipe()
        try:
            if record:
                named = core.pid if record == "core" else os.getpid()
                with open(os.path.join(inst, "run", "quorvex-core.ended"), "w", encoding="ascii") as ended:
                    ended.write(f"{named} 0\nStop signal 15 (SIGTERM)\n")
            keeper = subprocess.Popen([sys.executable, "-I", "-B", keeper, str(core.pid), str(pidfd), str(order_r)],
                                      cwd=inst, pass_fds=(pidfd, order_r), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
            core.send_signal(signal.SIGKILL)
            core.wait()
            if word:
                os.write(order_w, word.encode() + b"\n")
            os.close(order_w)
            order_w = None
            output, _ = keeper.communicate(timeout=KEEPER_SECONDS)
            try:
                with open(os.path.join(inst, "stopped"), encoding="ascii") as note:
                    stopped = note.read() == STOP_NOTE
            except FileNotFoundError:
                stopped = False
            try:
                with open(os.path.join(inst, "data", "logs", "core-console.log"), encoding="utf-8") as log:
                    console = log.read()
            except FileNotFoundError:
                console = ""
            return stopped, console, core.pid, keeper.returncode, output.decode(errors="replace")
        finally:
            os.close(pidfd)
            os.close(order_r)
            if order_w is not None:
                os.close(order_w)
            if core.poll() is None:
                core.kill()
                core.wait()


def main():
    keeper = os.path.abspath(os.path.join(sys.argv[1], "scripts", "start-core", "keeper.py"))
    # name, the run's word, the record left, whether the stop runs, whether
    # the console log says why
    rows = [
        ("the run gone, no record", "", None, True, True),
        ("the run gone, the core's record of its stop", "", "core", False, False),
        ("the run gone, another process's record", "", "other", True, True),
        ("the run's word: stop", "stop", "core", True, False),
        ("the run's word: none", "none", None, False, False),
    ]
    failed = 0
    for name, word, record, stops, says in rows:
        stopped, console, core, code, output = run_keeper(keeper, word, record)
        said = GONE_LINE.format(core) in console.splitlines()
        print(f"{name}: {'stopped' if stopped else 'not stopped'}{', said in the console log' if said else ''}")
        if stopped != stops or said != says or code != 0:
            failed += 1
            print(f"  expected {'stopped' if stops else 'not stopped'}{', said in the console log' if says else ''}"
                  f"; the keeper ended with {code}: {output!r}; the console log: {console!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
