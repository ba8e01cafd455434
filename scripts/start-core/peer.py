"""The sockets that a connection to 127.0.0.1 on a TCP port can reach, and
whose they are.

Any account may listen on a free TCP port above 1023, so a port alone does
not say that the core's nginx answers there. The kernel's socket
diagnostics do: a listening socket carries the uid of the account that
made it, its address, the device it is bound to, and for IPv6 whether it
takes IPv4 connections at all. A socket that a connection to 127.0.0.1
cannot reach (another address, an IPv6-only socket, one bound to another
device) is no answer there, whoever made it. Who made a socket is not who
can accept on it: every process of an account can copy another's
descriptors, so nothing secret goes to the port; the run asks only whether
the core serves there.
"""

import collections
import os
import socket
import struct
import sys

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 0x1
NLM_F_DUMP = 0x300
NLMSG_ERROR = 2
NLMSG_DONE = 3
TCP_LISTEN = 10
INET_DIAG_SKV6ONLY = 11
# nlmsghdr; inet_diag_req_v2 with its inet_diag_sockid; inet_diag_msg.
HEADER = struct.Struct("=IHHII")
REQUEST = struct.Struct("=BBBxI" + "HH16s16sI8s")
MESSAGE = struct.Struct("=BBBB" + "2s2s16s16sI8s" + "IIIII")
ATTRIBUTE = struct.Struct("=HH")

# v6only and device are None where the look could not tell them; inode is
# the socket's, 0 where unknown.
Listener = collections.namedtuple("Listener", "family address port uid v6only device inode", defaults=(0,))


def _address(family, packed):
    return socket.inet_ntop(family, packed[:4] if family == socket.AF_INET else packed)


# A socket as the kernel's socket diagnostics list it; cookie is the
# kernel's number for it, unique until the next boot.
Diagnosed = collections.namedtuple("Diagnosed", "family state address port uid v6only device inode cookie")
# Every state, and with bit 13 (TCP_BOUND_INACTIVE, Linux 6.6 and later) the
# sockets bound to a port that neither listen nor connect.
ALL_STATES = 0xFFFFFFFF
# The most a look waits for the kernel's answer.
DUMP_SECONDS = 5


def _dump(family, states):
    """The TCP sockets of family in states, from the kernel's socket
    diagnostics; None when they cannot be asked."""
    found = []
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW | socket.SOCK_CLOEXEC, NETLINK_SOCK_DIAG) as s:
            s.settimeout(DUMP_SECONDS)
            request = REQUEST.pack(family, socket.IPPROTO_TCP, 0, states, 0, 0, bytes(16), bytes(16), 0, bytes(8))
            s.sendto(HEADER.pack(HEADER.size + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
                     + request, (0, 0))
            while True:
                data = s.recv(65536)
                if not data:
                    return None
                at = 0
                while at + HEADER.size <= len(data):
                    length, kind, _, _, _ = HEADER.unpack_from(data, at)
                    if length < HEADER.size:
                        return None
                    if kind == NLMSG_DONE:
                        return found
                    if kind == NLMSG_ERROR:
                        return None
                    body = at + HEADER.size
                    (_, state, _, _, sport, _, source, _, device, cookie, _, _, _, uid, inode) = \
                        MESSAGE.unpack_from(data, body)
                    v6only = None
                    if family == socket.AF_INET6:
                        v6only = False
                        attribute = body + MESSAGE.size
                        while attribute + ATTRIBUTE.size <= at + length:
                            size, kind = ATTRIBUTE.unpack_from(data, attribute)
                            if size < ATTRIBUTE.size:
                                break
                            if kind == INET_DIAG_SKV6ONLY and size > ATTRIBUTE.size:
                                v6only = data[attribute + ATTRIBUTE.size] != 0
                            attribute += (size + 3) & ~3
                    low, high = struct.unpack("=II", cookie)
                    found.append(Diagnosed(family, state, _address(family, source), int.from_bytes(sport, "big"), uid,
                                           v6only, device, inode, low | high << 32))
                    at += (length + 3) & ~3
    except OSError:
        return None


def _diagnosed(family):
    """The listening TCP sockets of family, from the kernel's socket
    diagnostics; None when they cannot be asked."""
    found = _dump(family, 1 << TCP_LISTEN)
    if found is None:
        return None
    return [Listener(family, d.address, d.port, d.uid, d.v6only, d.device, d.inode) for d in found
            if d.state == TCP_LISTEN]


def with_cookies(cookies):
    """The TCP sockets, IPv4 and IPv6, in any state the kernel lists, whose
    cookie is one of cookies; None when the kernel cannot be asked."""
    found = []
    for family in (socket.AF_INET, socket.AF_INET6):
        table = _dump(family, ALL_STATES)
        if table is None:
            return None
        found += [d for d in table if d.cookie in cookies]
    return found


def _from_tables(family):
    """The same from /proc/net/tcp or tcp6, which say neither whether an
    IPv6 socket takes IPv4 connections nor its device: those are unknown
    (None), so the socket counts as one that may be reached."""
    table = "/proc/net/tcp" if family == socket.AF_INET else "/proc/net/tcp6"
    found = []
    try:
        with open(table, encoding="ascii") as f:
            next(f, None)
            for line in f:
                fields = line.split()
                if len(fields) <= 7 or fields[3] != "%02X" % TCP_LISTEN:
                    continue
                host, port = fields[1].split(":")
                words = bytes.fromhex(host)
                packed = b"".join(int.from_bytes(words[i:i + 4], "big").to_bytes(4, sys.byteorder)
                                  for i in range(0, len(words), 4))
                found.append(Listener(family, _address(family, packed), int(port, 16), int(fields[7]), None, None,
                                      int(fields[9]) if len(fields) > 9 and fields[9].isdigit() else 0))
    except (OSError, ValueError):
        return []
    return found


def listeners(port):
    """Every TCP socket that listens on port, over IPv4 and IPv6."""
    found = []
    for family in (socket.AF_INET, socket.AF_INET6):
        table = _diagnosed(family)
        if table is None:
            table = _from_tables(family)
        found += [listener for listener in table if listener.port == port]
    return found


def _loopback_device():
    try:
        return socket.if_nametoindex("lo")
    except OSError:
        return 0


def reaches(listener):
    """Whether a connection to 127.0.0.1 on its port can reach listener; a
    socket whose device or IPv6-only flag is unknown counts as reached."""
    if listener.device not in (None, 0, _loopback_device()):
        return False
    if listener.family == socket.AF_INET:
        return listener.address in ("127.0.0.1", "0.0.0.0")
    return listener.v6only is not True and listener.address in ("::", "::ffff:127.0.0.1", "::ffff:0.0.0.0")


def seen_whole(listener):
    """Whether the look told all that decides whether a connection to
    127.0.0.1 reaches listener: its device and, for IPv6, whether it is
    IPv6-only. /proc/net/tcp* tell neither."""
    return listener.device is not None and (listener.family == socket.AF_INET or listener.v6only is not None)


def shown(listener):
    """Its address as a URL writes it."""
    if listener.family == socket.AF_INET6:
        return f"[{listener.address}]:{listener.port}"
    return f"{listener.address}:{listener.port}"


def account(uid):
    """uid and its name, where it has one."""
    try:
        import pwd
        return f"uid {uid} ({pwd.getpwuid(uid).pw_name})"
    except (KeyError, ImportError):
        return f"uid {uid}"


def strangers(port, me):
    """The sockets that a connection to 127.0.0.1:port can reach: (those of
    another account than me, whether any was found)."""
    reached = [listener for listener in listeners(port) if reaches(listener)]
    return [listener for listener in reached if listener.uid != me], bool(reached)


def _uids(pid):
    """The real and effective uid of pid, None each where unread."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("Uid:"):
                    ids = line.split()[1:3]
                    return int(ids[0]), int(ids[1])
    except (OSError, ValueError, IndexError):
        pass
    return None, None


# kcmp(2)'s number where this run knows it; elsewhere every thread's
# table is read.
_KCMP = {"x86_64": 312, "aarch64": 272, "riscv64": 272, "loongarch64": 272, "i686": 349, "i386": 349,
         "armv7l": 378, "ppc64le": 354, "s390x": 343}.get(os.uname().machine)
KCMP_FILES = 2
_libc = None


def _same_table(a, b):
    """Whether threads a and b share one descriptor table: True, False, or
    None where kcmp(2) cannot tell (not here, no right to trace, ended)."""
    global _libc
    if _KCMP is None:
        return None
    try:
        if _libc is None:
            import ctypes
            _libc = ctypes.CDLL(None, use_errno=True)
        order = _libc.syscall(_KCMP, int(a), int(b), KCMP_FILES, 0, 0)
    except (OSError, AttributeError, ImportError):
        return None
    return None if order < 0 else order == 0


def _proc_is_ours():
    """Whether /proc numbers tasks as this run's PID namespace does, as
    kcmp does."""
    try:
        return os.readlink("/proc/self") == str(os.getpid())
    except OSError:
        return False


def _holds(pid, name, compare=True):
    """Whether a thread of pid holds the socket name open: True, False, or
    None where a table could not be read. Every thread's own table, as the
    leader's is empty once it has ended while another thread goes on; a
    table the threads share (as pthread_create makes them) is read once,
    and one kcmp cannot compare is read as any other."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    except OSError:
        return None
    unread = False
    read = []  # threads whose tables were read whole, one a table
    for tid in tids:
        if compare and read:
            same = [_same_table(tid, other) for other in read]
            if True in same:
                continue
            known = None not in same
        else:
            known = compare
        folder = f"/proc/{pid}/task/{tid}/fd"
        try:
            fds = os.listdir(folder)
        except FileNotFoundError:
            continue  # ended meanwhile
        except OSError:
            unread = True
            continue
        for fd in fds:
            try:
                if os.readlink(f"{folder}/{fd}") == name:
                    return True
            except PermissionError:
                # Listed, but not to be followed: root without CAP_SYS_PTRACE
                # and another account's table.
                unread = True
            except OSError:
                continue
        if known:
            read.append(tid)
    return None if unread else False


def holders(inode):
    """The processes holding the socket inode open in any thread, as
    (pid, program, account) with each process's own account, and how many
    processes could not be looked into (any of them may hold it too)."""
    found = []
    unread = 0
    if not inode:
        return found, unread
    name = f"socket:[{inode}]"
    me = os.getpid()
    compare = _proc_is_ours()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        held = _holds(pid, name, compare)
        if held is None:
            unread += 1
        if not held:
            continue
        try:
            program = os.path.basename(os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)"))
        except OSError:
            program = "its program cannot be read"
        real, effective = _uids(pid)
        words = account(real) if real is not None else "an unknown account"
        if effective is not None and effective != real:
            words += f", effective {account(effective)}"
        found.append((int(pid), program, words))
    return sorted(found), unread


def described(listener):
    """"[::]:P made by uid 0 (root), process 4242 (nc) of uid 65534
    (nobody)": the socket, the account that made it, and the processes
    that hold it, each with its own account. The maker is not named as the
    holder: a socket is handed on to any process."""
    words = f"{shown(listener)} made by {account(listener.uid)}"
    found, unread = holders(listener.inode)
    words += "".join(f", process {pid} ({program}) of {who}" for pid, program, who in found)
    if not found:
        words += ", whose process this run cannot see"
    if unread:
        words += f" (and unknown: {unread} process(es) this run could not look into)"
    return words
