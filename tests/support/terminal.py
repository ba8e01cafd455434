"""A terminal for a test of the scripts: runs a command as the foreground job
of a stand-in login shell on a new pseudo-terminal, and hangs the terminal
up as a closed window or a dropped SSH connection does.

    python3 terminal.py <output file> <status file> <command> [args...] &
    ... kill -USR1 %%    # the terminal hangs up

What the job prints is appended to the output file. On SIGUSR1 the terminal
hangs up: its master side is closed, so the job's writes fail from then on
(EIO), and this program, the session's leader, gets SIGHUP from the kernel
and sends SIGHUP and SIGCONT to the job's process group, as bash does for
its jobs when its terminal hangs up. Once the job has ended its exit status,
as a shell tells it, is written to the status file, and this program ends
with it. The job's group is signalled only while its leader is this
program's child not yet waited for, so that group is still the job's.
"""

import fcntl
import os
import select
import signal
import sys
import termios

out_path, status_path, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
hangup = False


def on_usr1(signo, frame):
    global hangup
    hangup = True


signal.signal(signal.SIGUSR1, on_usr1)
# Sent by the kernel to the leader at the hangup: this program says it to
# the job itself.
signal.signal(signal.SIGHUP, signal.SIG_IGN)
# Set as the foreground group from the background.
signal.signal(signal.SIGTTOU, signal.SIG_IGN)

master, slave = os.openpty()
os.setsid()
fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
pid = os.fork()
if pid == 0:
    try:
        os.setpgid(0, 0)
        os.tcsetpgrp(slave, os.getpid())
        for signo in (signal.SIGUSR1, signal.SIGHUP, signal.SIGTTOU):
            signal.signal(signo, signal.SIG_DFL)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.close(slave)
        os.close(master)
        os.execvp(argv[0], argv)
    finally:
        os._exit(127)
try:
    os.setpgid(pid, pid)
except OSError:
    pass  # set by the child already
os.tcsetpgrp(slave, pid)
os.close(slave)

with open(out_path, "ab", buffering=0) as out:
    poller = select.poll()
    poller.register(master, select.POLLIN)
    ended = None
    while ended is None:
        if hangup and master is not None:
            poller.unregister(master)
            os.close(master)
            master = None
            os.killpg(pid, signal.SIGHUP)
            os.killpg(pid, signal.SIGCONT)
        try:
            events = poller.poll(100)
        except InterruptedError:
            continue
        for fd, _ in events:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if data:
                out.write(data)
            else:
                poller.unregister(fd)
        # Not reaped before its group has been signalled: see above.
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            _, status = os.waitpid(pid, 0)
            ended = os.waitstatus_to_exitcode(status)
            if ended < 0:
                ended = 128 - ended

with open(status_path, "w") as status_file:
    status_file.write(f"{ended}\n")
sys.exit(ended)
