"""Lays out a new installation, whole or not at all.

The folder is the run's (its hold, start-core.lock, is there) and holds
nothing else, what a layout cut short left, or the settings and
demo-credentials of a layout an earlier version of the run cut short before
it made the connection record (laid out again when no cluster was made on
it; see whole_or_why). Made:
data/logs/, run/ (private), extensions/, the settings file, demo-credentials
(the secrets the run prints, and the database's address), the
connection-information file of a local cluster through quorvex-postgres-info,
and ignition.ini with the administrator "admin" and a password drawn at
random.

A power cut or a SIGKILL may come at any moment of it, and the core must
never start on half of it (an empty settings file, a record the core
cannot read, no ignition.ini: each a folder that never serves). So the
first thing made is the mark start-core.layout-under-way, and the last
thing done is its removal: a folder with the mark is laid out again from
the start by the next run, which removes only what a layout makes. Each
file is written aside, synced and renamed into place, and each folder
entry synced, so that what the mark's removal records is on the disk
before it.

A stop meanwhile is taken once the layout is done: the run's handlers only
count it, and quorvex-postgres-info runs in a process group of its own,
which a Ctrl-C in the terminal does not reach.

Test hook: VRK_START_CORE_TEST_HOLD=layout-<point> holds the layout at that
point for 120 s at the most, printing "(test hook) held at layout-<point>",
so that a test can cut it short there (SIGKILL). Points: marked, folders,
credentials-aside, credentials, settings-aside, settings, record,
ignition-aside, ignition (all made, the mark not yet removed).
"""

import base64
import os
import secrets
import socket
import subprocess
import time

import cluster
import settings
from run import Refused, held, say

MARK = "start-core.layout-under-way"
SETTINGS = "HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
CREDENTIALS = "demo-credentials"
IGNITION = "ignition.ini"
# quorvex-postgres-info's files: the record and its key.
RECORD = ("quorvex_postgres.dat", "quorvex_postgres.cat")
ASIDE = settings.ASIDE
# The run's hold, made before the layout (start.py).
HOLD = "start-core.lock"
# The core's local socket for agents, in the run-time folder, where agents
# find it: unlike the cluster's (cluster.socket_folder), it cannot move to a
# shorter folder, so its path bounds the installation folder's.
AGENTS_SOCKET = "run/vrk-core-agents"


def hold(point):
    if held(f"layout-{point}"):
        say(f"(test hook) held at layout-{point}")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(0.1)


def sync_folder(path):
    settings.sync(path, os.O_RDONLY | os.O_DIRECTORY)


def write_whole(name, text, mode, point):
    """Written aside, synced, renamed into place, and the rename synced."""
    settings.replace_whole(name, text, mode, lambda: hold(f"{point}-aside"))
    hold(point)


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
        if first > 12000:
            return first
    except (OSError, ValueError, IndexError):
        pass
    return 32768


def free_port():
    """A free loopback port drawn below the kernel's ephemeral range: no
    outgoing connection takes it between this look and the server's bind,
    and a later run finds it free again."""
    high = _ephemeral_start()
    for _ in range(200):
        port = 10000 + secrets.randbelow(high - 10000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                s.listen()
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drawn(count):
    """count random bytes in base64 without /, + and =."""
    return base64.b64encode(secrets.token_bytes(count)).decode().translate(str.maketrans("", "", "/+="))


# The run works in the installation folder it holds (start.hold_checked):
# every look here is relative to it, and inst, its path, is what is printed
# and what the files made name.

def _local(inst, path):
    """path, relative to the installation folder when it lies in it."""
    if path == inst:
        return "."
    if path.startswith(inst + "/"):
        return path[len(inst) + 1:]
    return path


def too_long(inst):
    """Why the installation folder inst cannot hold the sockets the core
    makes in it, or "" when they fit in a socket address."""
    socket_path = os.fsencode(os.path.join(inst, AGENTS_SOCKET))
    if len(socket_path) <= cluster.SOCKET_PATH_LIMIT:
        return ""
    most = cluster.SOCKET_PATH_LIMIT - len(os.fsencode("/" + AGENTS_SOCKET))
    return (f"{inst} is {len(os.fsencode(inst))} bytes long, and the core's local socket for agents "
            f"{inst}/{AGENTS_SOCKET} would not fit in the {cluster.SOCKET_PATH_LIMIT} bytes a socket address "
            f"holds: choose a folder of {most} bytes at the most, e.g. --dir /var/tmp/quorvex-demo")


def how(inst):
    """How a run takes the folder: "new" (empty), "again" (a layout was cut
    short there) or "whole" (an installation to reuse); refused otherwise."""
    if os.path.lexists(MARK):
        return "again"
    if os.path.isfile(SETTINGS) and os.path.isfile(CREDENTIALS):
        return _with_settings(inst)
    # The run's hold (start.HOLD) is made before the layout.
    if [name for name in os.listdir(".") if name != HOLD]:
        raise Refused(f"{inst} exists but holds no installation of this script; remove it or choose another --dir")
    return "new"


def _with_settings(inst):
    # Before the mark existed, a layout cut short after the settings and
    # demo-credentials left no record, and a core started on it waits for
    # one for good. Made again, unless a cluster was made with the password
    # the record held: a new record would lock the core out of it.
    folder = settings.ini_get(SETTINGS, "General", "InstallationFolder") or inst
    record = os.path.join(folder, RECORD[0])
    try:
        if os.stat(_local(inst, record)).st_size > 0:
            return "whole"
    except FileNotFoundError:
        pass
    data = settings.ini_get(SETTINGS, "internal", "data_directory") or os.path.join(inst, "data")
    for cluster in (os.path.join(data, "pg_data"), os.path.join(data, "pg_data.new")):
        if os.path.lexists(_local(inst, cluster)):
            raise Refused(f"{os.path.join(inst, SETTINGS)} names the connection record {record}, which is not "
                          f"there, while {cluster} holds a cluster made with the password it held: remove {inst} "
                          "to lay the installation out anew, or put the record back")
    return "again"


def has_cluster(inst):
    """Whether the core has made its cluster: a first start cut short before
    that leaves it to the next start."""
    data = settings.ini_get(SETTINGS, "internal", "data_directory") or os.path.join(inst, "data")
    return os.path.lexists(_local(inst, os.path.join(data, "pg_data", "PG_VERSION")))


def lay_out(inst, infotool, again):
    """Lays the folder out (again: over what a layout cut short left)."""
    mark = MARK
    if again:
        # What a layout makes goes, whatever state it is in; nothing else is
        # touched. A layout of an earlier version left no mark: made now.
        if not os.path.lexists(mark):
            os.close(os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644))
        for name in RECORD + tuple(n + ASIDE for n in (SETTINGS, CREDENTIALS, IGNITION)):
            try:
                os.unlink(name)
            except FileNotFoundError:
                pass
    else:
        os.close(os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644))
    sync_folder(".")
    hold("marked")

    for folder, mode in (("data", 0o755), ("data/logs", 0o755), ("run", 0o700), ("extensions", 0o755)):
        os.makedirs(folder, mode=mode, exist_ok=True)
        # A configured run-time folder must be private.
        os.chmod(folder, mode)
        sync_folder(os.path.dirname(folder) or ".")
    os.chmod(".", 0o755)
    hold("folders")

    pgport = free_port()
    pgpassword = drawn(24)
    # Letters of both cases, a digit and a sign, whatever policy is set later.
    adminpassword = f"Qv-{drawn(18)}7"
    # The rule of vrk::rest::UserFeature::generateApiKey: 36 of 0-9A-F.
    apikey = secrets.token_bytes(18).hex().upper()
    closedport = free_port()

    write_whole(CREDENTIALS, f"""admin_name=admin
admin_password={adminpassword}
api_key={apikey}
pg_host={cluster.socket_folder(os.path.join(inst, "data", "pg_data"))}
pg_port={pgport}
pg_user=quorvex
pg_password={pgpassword}
""", 0o600, "credentials")

    write_whole(SETTINGS, f"""[General]
InstallationFolder={inst}

[global]
restaddress=127.0.0.1
restport=0

[internal]
data_directory={inst}/data
runtime_directory={inst}/run
nginxprefix={inst}/nginx/
nginxlibrarypath={inst}/nginx-lib
included_rest_config={inst}/none-*.conf
updateurl=http://127.0.0.1:{closedport}/

[logger]
logfile={inst}/data/logs/core.log
loglevel=info
""", 0o644, "settings")

    # A local server: the core creates the cluster in data/pg_data on its
    # first start and starts and stops it with itself; postgres_first_setup
    # makes it create the database's schema.
    record = (f'{{"host":"127.0.0.1","port":{pgport},"user":"quorvex","password":"{pgpassword}",'
              '"type":"local","instance_name":"demo","postgres_first_setup":true,"upgrade_v2_status":true}')
    # In a process group of its own: a Ctrl-C in the terminal must not cut
    # its write short.
    tool = subprocess.run([infotool, "."], input=record.encode(), stdout=subprocess.DEVNULL, process_group=0)
    if tool.returncode != 0:
        raise Refused(f"quorvex-postgres-info could not write the connection information into {inst} "
                      f"(exit code {tool.returncode})")
    # The tool writes in place: synced here, before the layout counts as done.
    for name in RECORD:
        settings.sync(name)
    sync_folder(".")
    hold("record")

    # Read once the database is ready; the core then removes the password.
    write_whole(IGNITION, f"""eula=true

[user]
name=admin
password={adminpassword}
email=admin@localhost
""", 0o600, "ignition")

    os.unlink(mark)
    sync_folder(".")

