"""The run's steps up to the core: its arguments, the installation's hold,
the folder checks, the layout, the programs copied in and the REST port.
core.py does the rest."""

import errno
import fcntl
import os
import re
import shutil
import socket
import stat
import struct
import sys
import time

import cluster
import core
import folders
import lastsocket
import layout
import peer
import settings
from run import HOLD_SECONDS, Refused, Run, end, held, say

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build's programs and modules, and where each goes in the installation.
PROGRAMS = (
    ("src/tools/core/quorvex-core", "quorvex-core"),
    ("src/tools/migrate_db/quorvex-migrate-db", "quorvex-migrate-db"),
    ("src/tools/upgrade_db_v2/quorvex-upgrade-db-v2", "quorvex-upgrade-db-v2"),
    ("extensions/libdbpg.so", "extensions/libdbpg.so"),
    ("extensions/libauth.so", "extensions/libauth.so"),
)
INFOTOOL = "src/tools/postgres_info/quorvex-postgres-info"
# What earlier versions of the run kept in the run-time folder, and their
# settings written aside in the installation folder: a run killed whole
# left them there.
EARLIER_SCRATCH = ("start-core.waits", "start-core.core-ended", "start-core.core-ended.new",
                   "start-core.answered", "start-core.waits-ended")
EARLIER_SETTINGS_ASIDE = ".settings."
# The run's hold on the installation, in its folder: a file only the run's
# account may open, on which it holds an open file description lock for the
# whole run. `./quorvex-core --stop` asks that lock (F_OFD_GETLK), which
# takes nothing, so a run never finds the question in its way; another
# account can neither open nor lock the file. Never removed: a run that
# opened it a moment before would lock a name nobody else sees.
HOLD = layout.HOLD
# struct flock: l_type, l_whence, l_start, l_len, l_pid and its padding.
FLOCK = "hhqqi4x"
# How often the run opens the checked folder again when the path names
# another folder than the one it opened, before it refuses.
RELOCK_TRIES = 3


def usage_error(text):
    raise Refused(f"{text} (see --help)", 2)


def arguments(argv, usage):
    build, inst, port = "", os.path.join(HERE, "demo-core"), ""
    rest = list(argv)
    while rest:
        option = rest.pop(0)
        if option in ("-h", "--help"):
            say(usage.strip("\n"))
            end(0)
        names = {"--build": "a folder", "--dir": "a folder", "--port": "a number"}
        if option not in names:
            usage_error(f"unknown argument: {option}")
        if not rest or not rest[0]:
            usage_error(f"{option} needs {names[option]}")
        value = rest.pop(0)
        if option == "--build":
            build = value
        elif option == "--dir":
            inst = value
        else:
            port = value
    if not build:
        usage_error("--build <build folder> is required")
    if port and not is_port(port):
        raise Refused("--port must be a number from 1 to 65535", 2)
    return build, inst, port


def is_port(text):
    return re.fullmatch(r"[0-9]{1,5}", text) is not None and 1 <= int(text) <= 65535


def open_folder(path):
    """The folder opened, for the whole run; None when it cannot be opened
    (not there yet). Opening it changes nothing."""
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None


def hold_unfit(st):
    """Why what is at the hold's name proves nothing; "" for a regular file
    of one name that only this account may open."""
    if stat.S_ISLNK(st.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISREG(st.st_mode):
        return "it is not a regular file"
    if st.st_uid != os.geteuid():
        return f"it belongs to the account {folders.account(st)}, not to this run's"
    if st.st_mode & 0o077:
        return f"other accounts may open it (mode {stat.S_IMODE(st.st_mode):04o})"
    if st.st_nlink != 1:
        return f"it has {st.st_nlink} names"
    return ""


def others_folder(folder, shown):
    """Why this run may not work in the open folder: one of another account
    holds that account's installation, whose files, cluster and accounts
    its runs made for themselves; None for a folder of the run's own. As
    root, the folder checks have refused such a folder already."""
    st = os.fstat(folder)
    if st.st_uid == os.geteuid():
        return None
    owner = folders.account(st)
    return (f"{shown} belongs to the account {owner}: an installation there is {owner}'s, and every run on it must "
            f"be {owner}'s. Run this as {owner}, or give --dir a folder of your own")


def take_hold(folder, shown, make):
    """The run's hold in the open folder, locked: its descriptor. Not handed
    to the core, whose own lock is its run-time folder's, nor to anything
    else the run starts: two runs cannot both lay the folder out, nor can
    one replace the program of the other's core. A run held elsewhere ends
    this one at once.

    make False: only a fit file already there is locked, and nothing is
    made; None otherwise. make True, once the folder is checked and found
    one the run may lay out or reuse: made when missing; anything unfit at
    the name is refused by name, as whoever put it there may hold it open
    already."""
    path = os.path.join(shown, HOLD)

    def unfit(why):
        if not make:
            return None
        raise Refused(f"{path} is no hold of this script's: {why}. Remove it; the next run makes it anew")
    try:
        why = hold_unfit(os.stat(HOLD, dir_fd=folder, follow_symlinks=False))
    except FileNotFoundError:
        if not make:
            return None
        why = ""
    if why:
        return unfit(why)
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY
    try:
        fd = os.open(HOLD, flags | (os.O_CREAT if make else 0), 0o600, dir_fd=folder)
    except OSError as error:
        if not make:
            return None
        if error.errno == errno.ELOOP:
            return unfit("it is a symbolic link")
        raise Refused(f"cannot open {path}: {error.strerror}")
    try:
        why = hold_unfit(os.fstat(fd))
        if why:
            return unfit(why)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EACCES):
                raise Refused(f"another start-core.sh runs on {shown}; stop it first")
            raise
        held, fd = fd, None
        return held
    finally:
        if fd is not None:
            os.close(fd)


def holds_the_name(folder, fd):
    """Whether the hold fd is still the file at its name in the folder."""
    try:
        there = os.stat(HOLD, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (there.st_dev, there.st_ino) == (held.st_dev, held.st_ino)


def same_folder(fd, st):
    """Whether the open folder fd is the one st was taken of: while fd holds
    it open, no other folder can have its device and inode."""
    locked = os.fstat(fd)
    return st is not None and (locked.st_dev, locked.st_ino) == (st.st_dev, st.st_ino)


def hold_locked(r, given):
    """The test hook "locked": held after the hold, before the checks, until
    the path no longer names the folder opened (or a stop came), so that a
    test can rename that folder away there."""
    if r.folder is None or not held("locked"):
        return
    say("(test hook) held at locked")
    deadline = time.monotonic() + HOLD_SECONDS
    while not r.stops.count and time.monotonic() < deadline:
        try:
            if not same_folder(r.folder, os.stat(given)):
                return
        except OSError:
            return
        r.pause(0.1)


def hold_checked(r, inst):
    """Makes the folder the run holds the folder its checks accepted, and
    the run's working folder, through which every later look goes, and takes
    a hold already there. The run opened what the path named before the
    checks, and held a hold already there (so that `--stop` sees it from its
    first step); in a sticky folder another account may have renamed its own
    folder away from that name meanwhile, which the hold, the stop requests
    and the clean-up would then follow. Walked again once opened: the
    descriptor is the checked folder only when the walk ended on it.
    Returns the folder's path."""
    for _ in range(RELOCK_TRIES):
        if r.folder is None:
            r.folder = open_folder(inst)
            if r.folder is None:
                raise Refused(f"cannot open {inst} to hold it")
        # As root this judges it too: in a sticky folder such as /tmp another
        # account may have made it, or a link of that name, before this run did.
        checked, st = folders.walk_to("dir", inst)
        if checked == inst and same_folder(r.folder, st):
            os.fchdir(r.folder)
            if r.hold is not None and not holds_the_name(r.folder, r.hold):
                os.close(r.hold)
                r.hold = None
            if r.hold is None:
                r.hold = take_hold(r.folder, inst, make=False)
            return inst
        say(f"the folder this run opened is no longer {inst} (renamed away or replaced since it was "
            "opened); holding the folder now there", sys.stderr)
        if r.hold is not None:
            os.close(r.hold)
            r.hold = None
        os.close(r.folder)
        r.folder = None
        inst = folders.walk("make", inst)
    raise Refused(f"{inst} was replaced again and again while this run opened it; another account may be "
                  "renaming folders there. Choose another folder, e.g. --dir /var/tmp/quorvex-demo")


def proc_entry(pid, name):
    return f"/proc/{pid}/{name}"


def effective_user(pid):
    """The process's effective user; None when it cannot be read."""
    try:
        with open(proc_entry(pid, "status"), encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Uid:"):
                    return int(line.split()[2])
    except (OSError, ValueError, IndexError):
        pass
    return None


def program_of(pid):
    """The file name of the process's program; None when it cannot be read."""
    try:
        target = os.readlink(proc_entry(pid, "exe"))
    except OSError:
        return None
    return os.path.basename(target.removesuffix(" (deleted)"))


def holds_flock(pid, st):
    """Whether the process holds the file st open with a flock on it (the
    kernel lists a flock in the fdinfo of every descriptor of the open file
    description that holds it): True, False, or None when its open files
    cannot be seen (another account's, or one with rights this run lacks)."""
    folder = proc_entry(pid, "fd")
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return False
    except OSError:
        return None
    hidden = False
    for name in names:
        try:
            there = os.stat(os.path.join(folder, name))
        except PermissionError:
            hidden = True
            continue
        except OSError:
            continue
        if (there.st_dev, there.st_ino) != (st.st_dev, st.st_ino):
            continue
        try:
            with open(proc_entry(pid, f"fdinfo/{name}"), encoding="ascii", errors="replace") as info:
                if any(line.split()[:1] == ["lock:"] and line.split()[2:3] == ["FLOCK"] for line in info):
                    return True
        except OSError:
            continue
    return None if hidden else False


def every_holder(st):
    """Every process this run can look into that holds the file st open
    with a flock on it, in pid order."""
    return sorted(int(pid) for pid in os.listdir("/proc") if pid.isdigit() and holds_flock(int(pid), st))


# The words for a lock whose table names only processes that hold it no
# more: lockholders::noLiveHolder's.
NO_LIVE_HOLDER = ("the kernel names no live holder of it (the lock table names process {}, which has ended or holds "
                  "it no more, and no process seen holds it now)")


def lock_holders(st):
    """The processes holding a flock on the file st, as quorvex-core asks
    the kernel (src/platform/settings/lockholders.cpp): the lock table's
    rows count by their inode alone (on btrfs the table names another
    device than stat gives), and a process they name as a holder once seen
    with the file open with the lock on it. The table names the process that
    took the lock, which may have ended while a child it handed the
    descriptor to holds it: then the holders are looked for among every
    process, as they are where there is no table. ((pid, seen) pairs, seen True or None (could not be seen);
    the named processes seen not to hold it)."""
    inode = f":{st.st_ino}"
    holders, stale, rows = [], [], False
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as table:
            for line in table:
                fields = line.split()
                if len(fields) < 6 or fields[1] != "FLOCK" or not fields[5].endswith(inode) \
                        or fields[5].count(":") != 2:
                    continue
                rows = True
                # In a pid namespace a taker that has ended may read 0.
                if not fields[4].isdigit() or int(fields[4]) <= 0:
                    continue
                pid = int(fields[4])
                seen = holds_flock(pid, st)
                if seen is False:
                    stale.append(pid)
                else:
                    holders.append((pid, seen))
    except OSError:
        # No table (a /proc mounted subset=pid): every process's open files.
        rows = True
    if rows and not holders:
        holders = [(pid, True) for pid in every_holder(st)]
    return holders, stale


def core_lock_refusal(inst):
    """Why the run must not start a core while the core's lock is held: the
    holder as the kernel names it, never the pid an earlier core left in the
    file; None while nothing holds it."""
    path = os.path.join("run", "quorvex-core.lock")
    shown = os.path.join(inst, path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None  # none there, or none the core would take either
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return None
        except BlockingIOError:
            pass
        holders, stale = lock_holders(os.fstat(fd))
    finally:
        os.close(fd)
    me = os.geteuid()
    for pid, seen in holders:
        if seen and effective_user(pid) == me and program_of(pid) == "quorvex-core":
            return (f"quorvex-core already runs on {inst} (pid {pid}); stop it first: "
                    f"cd {inst} && ./quorvex-core --stop")
    # A look that could not see is neither yes nor no.
    for pid, seen in holders:
        user = effective_user(pid)
        if (user is None or user == me) and (seen is None or program_of(pid) is None) \
                and os.path.exists(proc_entry(pid, "stat")):
            return (f"{shown} is locked by process {pid} of this account, whose program and open files this run "
                    f"may not read (it lacks CAP_SYS_PTRACE); if that is a quorvex-core, stop it with the rights it "
                    f"was started with: cd {inst} && ./quorvex-core --stop")
    if holders:
        pid = holders[0][0]
        program = program_of(pid) or "its program cannot be read"
        return (f"No quorvex-core runs on {inst}, but {shown} is locked by process {pid} ({program}), which is "
                "not a quorvex-core run by this account, so quorvex-core could not take it: end that process, "
                "then start again")
    if stale:
        return (f"{shown} is locked, and {NO_LIVE_HOLDER.format(stale[0])}; nothing was started: find what holds "
                "it, end it, then start again")
    return (f"{shown} is locked by a process the kernel's lock table does not name; nothing was started: find "
            "what holds it, end it, then start again")


def remove_earlier_scratch(folder):
    """What an earlier run killed whole left: in the run-time folder, and
    the settings written aside. Never through a link."""
    def unlink_in(dir_fd, names):
        for name in names:
            try:
                if not stat.S_ISDIR(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode):
                    os.unlink(name, dir_fd=dir_fd)
            except FileNotFoundError:
                pass
    unlink_in(folder, [n for n in os.listdir(folder)
                       if n.startswith(EARLIER_SETTINGS_ASIDE) or n == layout.SETTINGS + settings.ASIDE])
    try:
        runtime = os.open("run", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
    except FileNotFoundError:
        return
    try:
        unlink_in(runtime, EARLIER_SCRATCH)
    finally:
        os.close(runtime)


def copy_in(source, target):
    """Copied, never linked: what the core runs stays as it was checked,
    whatever later happens to the build folder. Written aside and renamed
    into place: `./quorvex-core --stop` run meanwhile finds the last program
    or the new one, whole."""
    aside = target + ".new"
    try:
        os.unlink(aside)
    except FileNotFoundError:
        pass
    with open(source, "rb") as src:
        mode = stat.S_IMODE(os.fstat(src.fileno()).st_mode) & 0o755
        fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
        with os.fdopen(fd, "wb") as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
            os.fchmod(dst.fileno(), mode)
    os.replace(aside, target)


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(port)))
        except (OSError, OverflowError, ValueError):
            return False
    return True


CAP_NET_BIND_SERVICE = 10


def holds_bind_service():
    """Whether this run may bind a port below the first unprivileged one;
    a set that cannot be read is not known to lack it."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"CapEff:"):
                    return bool(int(line.split()[1], 16) >> CAP_NET_BIND_SERVICE & 1)
    except (OSError, ValueError, IndexError):
        pass
    return True


def first_unprivileged_port():
    """The first port any process may bind here; None when it cannot be
    read (a /proc mounted subset=pid has no /proc/sys)."""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "rb") as first:
            return int(first.read().strip())
    except (OSError, ValueError):
        return None


NS_GET_USERNS = 0xB701


def network_owned_elsewhere():
    """Whether this run's network namespace is owned by a user namespace
    other than its own, where its capabilities do not count for ports (a
    rootless container on the host's network): the kernel answers EPERM
    for an owner outside it. False where it cannot be told."""
    try:
        network = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        owner = fcntl.ioctl(network, NS_GET_USERNS)
    except OSError as error:
        return error.errno == errno.EPERM
    finally:
        os.close(network)
    try:
        theirs = os.fstat(owner)
        ours = os.stat("/proc/self/ns/user")
    except OSError:
        return False
    finally:
        os.close(owner)
    return (theirs.st_dev, theirs.st_ino) != (ours.st_dev, ours.st_ino)


def low_port_refusal(port):
    """Why the kernel refuses this run port (a bind answers EACCES, which
    no other holder of the port causes, whatever the capability set
    shows): the words after the port's name, ending where " with --port"
    may follow, or None. Another port is no answer to that, so none is
    chosen."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(port)))
            return None
        except OSError as error:
            if error.errno != errno.EACCES:
                return None
        except (OverflowError, ValueError):
            return None
    first = first_unprivileged_port()
    if first is not None and int(port) >= first:
        return (f"is refused to this run by the system (Permission denied), though it is not below {first}, the first "
                "unprivileged port of this machine: a security module or a bind filter of the run's control group "
                "forbids it; allow it there, or choose another port")
    below = (f"is below {first}, the first unprivileged port of this machine (net.ipv4.ip_unprivileged_port_start)"
             if first is not None else
             "is below the first unprivileged port of this machine (net.ipv4.ip_unprivileged_port_start, which this "
             "run cannot read)")
    if not holds_bind_service():
        return f"{below}, and this run lacks CAP_NET_BIND_SERVICE; start it with that capability, or choose another port"
    up = f"from {first} up" if first is not None else "from 1024 up"
    if network_owned_elsewhere():
        return (f"{below}, and this run holds CAP_NET_BIND_SERVICE only in a user namespace that does not own its "
                "network namespace (a rootless container on the host's network, say), where the kernel does not count "
                "it: the bind is refused (Permission denied); give it a network namespace its user namespace owns or "
                f"lower net.ipv4.ip_unprivileged_port_start for the host, or choose a port {up}")
    return (f"{below}, and though this run holds CAP_NET_BIND_SERVICE the bind is refused (Permission denied): a "
            f"security module denies it the capability; allow it there, or choose a port {up}")


def port_taken(stored, port, settings_path):
    """The line that says the last run's REST port is taken, and by whom
    (the sockets a connection to 127.0.0.1 on it reaches: their account,
    and their processes where this run can see them)."""
    reached = [listener for listener in peer.listeners(stored) if peer.reaches(listener)]
    said = f"the last run's REST port {stored} (restport in {settings_path}) is taken"
    moved = f"this run serves on port {port} instead"
    if not reached:
        return f"{said}, by a socket this run finds no listener of; {moved}"
    return (f"{said} by {'; '.join(peer.described(listener) for listener in reached)}: clients that still use "
            f"http://127.0.0.1:{stored} reach that, not this installation, and send it their API keys; {moved}")


def steps(r, argv, usage):
    build, inst, port = arguments(argv, usage)
    core.lock_timeout()  # refused now rather than once the core runs
    psql = shutil.which("psql")
    if not psql:
        raise Refused("psql is needed (bash scripts/install-deps.sh)")
    # Found from here: the run works in the installation folder later on.
    psql = os.path.abspath(psql)
    root = os.geteuid() == 0
    r.step = "taking its hold on the installation"

    # The hold first, so that `--stop` sees the run from its first step and
    # a second run stops at once. Before the checks only a hold already
    # there is taken: a folder not there yet, or without one, is held once
    # it is checked and found one the run may lay out or reuse.
    given = inst if inst.startswith("/") else os.path.join(os.getcwd(), inst)
    # The folder as the checks will resolve it; refused before anything is
    # made or taken there.
    why = layout.too_long(os.path.realpath(given))
    if why:
        raise Refused(why)
    r.folder = open_folder(given)
    if r.folder is not None:
        r.hold = take_hold(r.folder, os.path.realpath(given), make=False)
    hold_locked(r, given)

    # Before anything is made, so that nothing is made in another account's
    # folder and nothing of another account's is copied in.
    r.begin_step("folders", "checking the folders")
    if root:
        folders.walk("dir", inst)
    build = folders.walk("build", build)
    for source, _ in PROGRAMS + ((INFOTOOL, None),):
        folders.walk("file", os.path.join(build, source))
    inst = folders.walk("make", inst)
    # From here on the run works in the folder it holds: inst is only
    # the name printed for people, and what the core's settings name.
    inst = hold_checked(r, inst)
    # Before the hold's own refusal, whose "remove it" would not help here:
    # the next run could not make the file in another account's folder.
    refusal = others_folder(r.folder, inst) or core_lock_refusal(inst)
    if refusal:
        raise Refused(refusal)
    if r.hold is None:
        # Made only in a folder the run may lay out or reuse: one it refuses
        # is left as it was.
        layout.how(inst)
        r.hold = take_hold(r.folder, inst, make=True)
    remove_earlier_scratch(r.folder)

    # Asked again under the hold: another run may have laid it out meanwhile.
    how = layout.how(inst)
    if how == "whole":
        say(f"== Reusing the installation in {inst}")
    else:
        # Whole or not at all: a stop is acted on once the layout is done.
        r.begin_step("layout", "laying out the installation")
        if how == "again":
            say(f"== Laying out the installation in {inst} again: the last layout was cut short")
        else:
            say(f"== Laying out a new installation in {inst}")
        layout.lay_out(inst, os.path.join(build, INFOTOOL), how == "again")

    settings_file = layout.SETTINGS
    try:
        state = settings.read_state(layout.CREDENTIALS)
    except settings.NotPrivate as why:
        # Refused as the core refuses its key file, and for the same
        # reason: tightened, it would still be in the hands of whoever
        # read it.
        shown = os.path.join(inst, layout.CREDENTIALS)
        raise Refused(f"{shown} holds the administrator's password, the API key and the database password, but "
                      f"{why}; it is refused, not used or changed: another account may have read them. Make it "
                      f"its owner's alone (chmod 600 {shown}) once you know none did, or lay out a new "
                      "installation with new ones (another --dir), then start again")

    r.begin_step("copy", "copying the programs")
    # The program finds its tools beside its own file; a fresh copy each
    # run brings a new build in.
    for source, target in PROGRAMS:
        copy_in(os.path.join(build, source), target)

    r.begin_step("port", "choosing the REST port")
    # A socket the last run's core made that outlived its stop keeps its
    # port, and whoever holds it may listen there again: another port would
    # leave clients of the old address to it, so the run ends instead.
    left = lastsocket.refusal(r.folder)
    if left:
        raise Refused(left)
    if not port:
        # The run's own key, which it writes at each run; one changed by
        # hand to what is no port is named rather than passed over.
        stored = settings.ini_get(settings_file, "global", "restport")
        if stored and stored != "0" and not is_port(stored):
            raise Refused(f"restport={stored} in section [global] of {os.path.join(inst, settings_file)} is no "
                          "port from 1 to 65535; correct it, set it to 0 for a free port, or give --port")
        denied = low_port_refusal(stored) if stored and stored != "0" else None
        if denied:
            # Kept: a start with the capability serves there again.
            raise Refused(f"the last run's REST port {stored} (restport in {os.path.join(inst, settings_file)}, "
                          f"which is kept) {denied} with --port")
        if stored and stored != "0" and not port_free(stored):
            port = layout.free_port()
            # Clients may still use the address the last run printed, and
            # whatever now listens there gets their API keys.
            say(port_taken(int(stored), port, os.path.join(inst, settings_file)), sys.stderr)
        else:
            port = int(stored) if stored and stored != "0" else layout.free_port()
    elif not port_free(port):
        denied = low_port_refusal(port)
        if denied:
            raise Refused(f"port {port} on 127.0.0.1 {denied} with --port")
        reached = [listener for listener in peer.listeners(int(port)) if peer.reaches(listener)]
        held = f" by {'; '.join(peer.described(listener) for listener in reached)}" if reached else ""
        raise Refused(f"port {port} on 127.0.0.1 is in use{held}")
    port = int(port)
    settings.ini_set(settings_file, "global", "restport", str(port))
    # The cluster listens on its socket alone (cluster.py): its port is
    # only the socket's name, and what else listens on it is no matter.
    # demo-credentials says where the socket is; one laid out before it did
    # learns it here.
    socket_folder = cluster.socket_folder(
        os.path.join(settings.ini_get(settings_file, "internal", "data_directory"), "pg_data"))
    if state.get("pg_host") != socket_folder:
        settings.set_state(layout.CREDENTIALS, "pg_host", socket_folder)
        state["pg_host"] = socket_folder
    r.stop_point()

    return core.Core(r, inst, state, port, psql, first_run=how != "whole" or not layout.has_cluster(inst)).run()


def main(stops, wake, usage):
    r = Run(stops, wake)
    try:
        code = steps(r, sys.argv[1:], usage)
    except Refused as refusal:
        say(str(refusal), sys.stderr)
        code = refusal.code
    except (OSError, ValueError) as error:
        say(f"start-core: {error}", sys.stderr)
        code = 1
    end(code)
