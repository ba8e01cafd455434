"""Where the run's psql reaches the installation's cluster: its Unix socket,
in the folder quorvex-core puts it in and proves before every log-in
(src/platform/postgres/clustersocket.cpp; the same rules here). The server
listens on no TCP port, and the cluster's password goes to that folder
alone: any account may bind a TCP port, and psql cannot refuse a server's
request for the password in clear text.
"""

import hashlib
import os
import pwd
import stat

# sun_path holds 108 bytes with its final NUL.
SOCKET_PATH_LIMIT = 107
SHORT_PARENT = "/tmp"
SHORT_PREFIX = "quorvex-pg-"
LINK_LIMIT = 40


def socket_folder(cluster):
    """The cluster folder itself where its socket's path fits; else a short
    folder in /tmp named after the cluster folder, made by the core."""
    folder = os.path.normpath(os.path.abspath(cluster))
    name = os.fsencode(folder)
    if len(name) + len(b"/.s.PGSQL.65535") + 1 <= SOCKET_PATH_LIMIT and "," not in folder and '"' not in folder:
        return folder
    return f"{SHORT_PARENT}/{SHORT_PREFIX}{hashlib.sha256(name).hexdigest()[:16]}"


def cluster_account():
    """The account whose server alone may own the socket's folder: as root,
    the account PostgreSQL's tools run as; else the run's own."""
    if os.geteuid() != 0:
        return os.geteuid()
    return pwd.getpwnam((os.environ.get("VRK_PG_ACCOUNT") or "").strip() or "postgres").pw_uid


def _name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


def unproven(folder):
    """Why the folder is not the cluster's socket folder, or "" when it is:
    a folder of the cluster's account closed to other accounts' writes,
    reached through folders (and links) no other account can change, a
    sticky one such as /tmp included."""
    owner = cluster_account()
    trusted = {0, os.geteuid(), owner}

    def is_open(st):
        return st.st_mode & 0o022

    def passable(path, st):
        if st.st_uid not in trusted:
            return f"{path} belongs to the account {_name(st.st_uid)}"
        if is_open(st) and not st.st_mode & stat.S_ISVTX:
            return f"{path} may be changed by other accounts (mode {oct(stat.S_IMODE(st.st_mode))}) and is not sticky"
        return ""

    todo = folder.split("/")
    current = "/"
    try:
        st = os.lstat(current)
        why = passable(current, st)
        if why:
            return why
        links = 0
        while True:
            open_current = is_open(st)
            while todo and todo[0] in ("", "."):
                todo.pop(0)
            if not todo:
                break
            name = todo.pop(0)
            if name == "..":
                current = os.path.dirname(current) or "/"
                st = os.lstat(current)
                continue
            step = os.path.join(current, name)
            st = os.lstat(step)
            if stat.S_ISLNK(st.st_mode):
                if open_current and st.st_uid not in trusted:
                    return f"{step} is a link of the account {_name(st.st_uid)} in a folder others may write"
                links += 1
                if links > LINK_LIMIT:
                    return f"{folder} leads through too many links"
                target = os.readlink(step)
                todo = target.split("/") + todo
                if target.startswith("/"):
                    current = "/"
                st = os.lstat(current)
                continue
            if not stat.S_ISDIR(st.st_mode):
                return f"{step} is not a folder"
            # The folder reached is judged by the stricter rule below.
            if any(name not in ("", ".") for name in todo):
                why = passable(step, st)
                if why:
                    return why
            current = step
    except OSError as error:
        return f"{error.filename or current} cannot be looked at: {error.strerror}"
    if st.st_uid != owner:
        return f"{current} belongs to the account {_name(st.st_uid)}, not to {_name(owner)}"
    if st.st_mode & 0o022:
        return f"{current} may be written by other accounts (mode {oct(stat.S_IMODE(st.st_mode))})"
    return ""
