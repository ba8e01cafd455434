"""Whether a socket the last run's core made for its REST port outlived
that run.

A socket stays bound to its port as long as any copy of it is held, by any
process or in flight in a local socket, and its holder can have it listen
again there whenever it likes: clients that still use the installation's
address would send it their API keys. The core records its sockets' cookies
with the boot they belong to in run/quorvex-rest.sockets ("boot <id>",
"port <n>", a "socket <cookie>" each); the kernel's socket diagnostics list
a socket by its cookie until its last copy is gone. The run then refuses to
start, rather than move the installation to another port while the old
address is held, naming the port and whoever holds the socket.
"""

import os
import stat
import time

import peer

RECORD = "quorvex-rest.sockets"
# A record names a few sockets; anything longer is none of the core's.
RECORD_MAX = 4096
# For the copies of a core killed just before to go with its nginx, as the
# core gives them at its start.
GONE_SECONDS = 2
LOOKS = 3
UNSEEN = ("a copy no look here can see (kept in flight in a local socket, or by a process outside this one's PID "
          "namespace)")


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
            return f.read().strip()
    except (OSError, ValueError):
        return ""


def parse(text):
    """(boot, port, cookies) of a record's text; None where it is none."""
    boot, port, cookies = "", 0, set()
    for line in text.splitlines():
        if not line:
            continue
        key, _, value = line.partition(" ")
        if key == "boot" and value:
            boot = value
        elif key == "port" and value.isdigit() and 0 < int(value) < 65536:
            port = int(value)
        elif key == "socket" and value.isdigit() and int(value) > 0:
            cookies.add(int(value))
        else:
            return None
    if not boot or not port or not cookies:
        return None
    return boot, port, cookies


def read_record(folder):
    """The record in run/ of the installation folder held open as folder,
    neither name followed through a link: (boot, port, cookies), or None
    where there is none or it is no record."""
    try:
        runtime = os.open("run", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
    except OSError:
        return None
    try:
        fd = os.open(RECORD, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=runtime)
    except OSError:
        return None
    finally:
        os.close(runtime)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return None
        data = f.read(RECORD_MAX + 1)
    if len(data) > RECORD_MAX:
        return None
    try:
        return parse(data.decode("ascii"))
    except UnicodeDecodeError:
        return None


def holders_of(inodes):
    """The processes that hold one of the sockets, each with its own
    account, as the core names them; UNSEEN where none is found."""
    named, unread = [], 0
    for inode in sorted(inodes):
        found, unread_here = peer.holders(inode)
        unread = max(unread, unread_here)
        named += [f"process {pid} ({program}) of {who}" for pid, program, who in found if
                  f"process {pid} ({program}) of {who}" not in named]
    words = "; ".join(named) if named else UNSEEN
    if unread:
        words += f", and unknown: {unread} process(es) this run could not look into"
    return words


def still_there(cookies):
    """The sockets of cookies the kernel still lists once GONE_SECONDS have
    passed, [] once LOOKS looks in a row listed none, None where it cannot
    be asked. One look can miss a socket whose holder has it listen or shut
    it down while the kernel walks its tables."""
    deadline = time.monotonic() + GONE_SECONDS
    listed, empty = [], 0
    while True:
        look = peer.with_cookies(cookies)
        if look is None:
            return None
        if look:
            listed, empty = look, 0
        else:
            empty += 1
            if empty >= LOOKS:
                return []
        if listed and time.monotonic() >= deadline:
            return listed
        time.sleep(0.005)


def refusal(folder):
    """The line that refuses the run while a socket of the last run's core
    still exists, or None. Where the kernel cannot be asked, or does not
    list bound sockets (before Linux 6.6), nothing is refused here: the
    core asks again and says what it could not check."""
    record = read_record(folder)
    if record is None:
        return None
    boot, port, cookies = record
    if boot != boot_id():
        return None
    left = still_there(cookies)
    if not left:
        return None
    listening = any(d.state == peer.TCP_LISTEN for d in left)
    state = "listening" if listening else "bound, not listening"
    holders = holders_of({d.inode for d in left})
    todo = ("end it, then start again" if holders != UNSEEN and not holders.startswith(UNSEEN + ",") else
            "find the process that keeps it (one that was sent the socket and never took it, or one in another PID "
            "namespace; a reboot ends every copy), end it, then start again")
    return (f"the last run's socket on port {port} still exists ({state}), held by {holders}: a client that "
            f"connects there may send its API key to that process; {todo}")
