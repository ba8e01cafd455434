#!/usr/bin/python3
"""The age the run gives the lock's holder when its UPDATE of the API key
ran out of its lock wait: the holder's transaction as old as it was when the
wait ended, not when the holder was seen, nor when the run came to say it.
Core.store_key runs in this process on the installation's cluster, behind
the row lock the session $2 holds; its clock is real time moved on 10 s
once the UPDATE's psql has ended (well within the psql's own bound, which
the same clock measures) and 400 s once it has been reaped, so the age said
is the holder's real age plus 10 s. Exit code 0, or 1 with the reason.

  start_core_key_age.py <source tree> <holder's session> <lock wait s>

Run in the installation folder, with its cluster running.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import types

ENDED = 10
REAPED = 400


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


def child_state(pid):
    """"runs", "ended" (not reaped yet) or "reaped": a child of this
    process, asked without reaping it."""
    try:
        return "runs" if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None else "ended"
    except ChildProcessError:
        return "reaped"


class Clock:
    """The run's clock: real time, moved on as its psqls go (children:
    the UPDATE's first, its second session's next)."""

    def __init__(self, real):
        self.real = real
        self.children = []
        # Real time at the first look, and at the first once the UPDATE
        # had ended.
        self.first = None
        self.ended = None
        # Whether the run looked at the clock once the second session had
        # been reaped, while the UPDATE still ran: it saw the holder before
        # the wait ended.
        self.seen_in_time = False

    def monotonic(self):
        now = self.real()
        if self.first is None:
            self.first = now
        if not self.children:
            return now
        update = child_state(self.children[0].pid)
        if update == "runs" and len(self.children) > 1 and child_state(self.children[1].pid) == "reaped":
            self.seen_in_time = True
        if update != "runs" and self.ended is None:
            self.ended = now
        return now + {"runs": 0, "ended": ENDED, "reaped": REAPED}[update]


def holder_age(psql, state, session):
    """The holder's transaction's age in seconds, as the server has it."""
    asked = subprocess.run(
        [psql, "-X", "-q", "-At", "-w", "-h", state["pg_host"], "-p", state["pg_port"], "-U", state["pg_user"],
         "-d", "tessarine_core_demo", "-c",
         f"SELECT extract(epoch FROM now() - xact_start) FROM pg_stat_activity WHERE pid = {session}"],
        capture_output=True, text=True, env=dict(os.environ, PGPASSWORD=state["pg_password"]), timeout=60)
    if asked.returncode != 0 or not asked.stdout.strip():
        raise HarnessError(f"the holder's age could not be asked: {asked.stderr.strip() or 'no such session'}")
    return float(asked.stdout)


def main():
    source, session, wait = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.path.insert(0, os.path.join(source, "scripts", "start-core"))
    import core
    import settings

    os.environ["VRK_START_CORE_LOCK_TIMEOUT"] = wait
    psql = shutil.which("psql")
    state = settings.read_state("demo-credentials")
    clock = Clock(core.time.monotonic)
    core.time = types.SimpleNamespace(monotonic=clock.monotonic)

    stand_in = subprocess.Popen(["sleep", "infinity"])
    wake_r, wake_w = os.pipe()
    run = core.Core(types.SimpleNamespace(wake=wake_r, stops=types.SimpleNamespace(count=0, by="a signal"),
                                          pause=lambda seconds, fds=(): set()),
                    os.getcwd(), state, 0, psql, first_run=False)
    # Not waited for yet, so its pid is still its own.
    run.pidfd = os.pidfd_open(stand_in.pid)
    run.database = "tessarine_core_demo"
    started = run.start_psql

    def recorded(*arguments):
        child, pidfd = started(*arguments)
        if child is not None:
            clock.children.append(child)
        return child, pidfd
    run.start_psql = recorded
    try:
        before = holder_age(psql, state, session)
        said = run.store_key()
        after = holder_age(psql, state, session)
        if select.select([run.pidfd], [], [], 0)[0]:
            raise HarnessError("the stand-in core ended during the wait")
    finally:
        try:
            signal.pidfd_send_signal(run.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it has ended
        stand_in.wait()
        for fd in (run.pidfd, wake_r, wake_w):
            os.close(fd)
    print(f"the run said: {said}")
    if not clock.seen_in_time:
        raise HarnessError(f"the holder was not seen before the {wait} s wait ended")
    if clock.ended is None or clock.ended - clock.first + ENDED >= core.PSQL_SECONDS:
        raise HarnessError(f"the UPDATE's psql took so long that the clock's move of {ENDED} s ran out its bound")
    found = re.search(rf"^waited {wait}s \(lock_timeout\) for a row of relation setup\.users, which session "
                      rf"{session} holds \(.*its transaction open for ([0-9]+) s\)", said)
    if not found:
        print("FAILED: the holder was not named")
        return 1
    # Its real age at the wait's end lies between the two asked around it;
    # each rounding to whole seconds may take half a second off.
    age = int(found.group(1))
    least, most = before + ENDED - 1, after + ENDED + 1
    if not least <= age <= most:
        print(f"FAILED: the holder's age said is {age} s; as the run's clock had it when the wait ended it was "
              f"{least:.1f} to {most:.1f} s ({before:.1f} to {after:.1f} s, and {ENDED} s the clock moved on "
              f"once the UPDATE's psql had ended, {REAPED} s once it was reaped)")
        return 1
    print(f"the holder's age at the wait's end: {age} s, {before:.1f} to {after:.1f} s plus {ENDED} s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
