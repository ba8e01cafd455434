"""Root's checks of the installation and the build, link by link, as given.

The core runs as root what the installation holds, copied from the build:
an account that could rename an entry on the way to either, or that made a
link there, would choose what root runs. So every folder on the way must be
root's and closed to other accounts' writes (or be sticky, as /tmp is), and
every link root's; the programs too. Only root's runs are judged: another
account's run can only harm what that account may change anyway.
"""

import os
import pwd
import stat

from run import Refused


def account(st):
    try:
        return pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        return str(st.st_uid)


def _mode(st):
    return format(stat.S_IMODE(st.st_mode), "o")


def walk(role, given):
    """Walks the path as given and returns it with its links resolved.

    role: "dir" the installation before it is made (a missing part ends the
    walk), "make" the installation, made where missing, "build" the build
    folder, "file" a program of the build. Refused with the reason and the
    folder, link or file it names."""
    return walk_to(role, given)[0]


def walk_to(role, given):
    """walk, and the lstat of the folder or file it ended on, as the walk
    judged it: what a descriptor opened before is compared with."""
    judge = os.geteuid() == 0
    advice = ("Choose another folder, e.g. --dir /var/tmp/quorvex-demo" if role in ("dir", "make")
              else "Choose a build folder that only root may change")

    def refuse(path, reason):
        raise Refused(f"{path} {reason}. {advice}")

    def check_folder(path, st, last):
        if st.st_uid != 0:
            refuse(path, f"belongs to the account {account(st)}, not to root: it could put its own programs "
                         "in place of those the core runs as root")
        if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
            refuse(path, f"can be written by other accounts (mode {_mode(st)}) and is not sticky: they could "
                         "rename what the core runs as root")
        # The cluster's account and nginx's workers open files below the
        # installation, whose own mode is set when it is laid out.
        if role in ("dir", "make") and not last and not st.st_mode & 0o001:
            refuse(path, f"does not let other accounts pass (mode {_mode(st)}): PostgreSQL's account and "
                         f"nginx's workers could not reach {given}")

    def check_file(path, st):
        if not stat.S_ISREG(st.st_mode):
            refuse(path, "is not a regular file")
        if st.st_uid != 0:
            refuse(path, f"belongs to the account {account(st)}, not to root: it could replace a program "
                         "the core runs as root")
        if st.st_mode & 0o022:
            refuse(path, f"can be written by other accounts (mode {_mode(st)}): they could replace a program "
                         "the core runs as root")

    todo = (given if given.startswith("/") else os.getcwd() + "/" + given).split("/")
    current = "/"
    reached = os.lstat("/")
    if judge:
        check_folder("/", reached, False)
    links = 0
    while todo:
        name = todo.pop(0)
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)
            reached = None
            continue
        path = os.path.join(current, name)
        last = all(rest in ("", ".") for rest in todo)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            if role == "dir":
                break
            if role != "make":
                raise Refused(f"build the project first: {given} is missing")
            mask = os.umask(0o022)
            try:
                os.mkdir(path, 0o755)
            except FileExistsError:
                pass  # made meanwhile by someone else: judged below
            except OSError as error:
                raise Refused(f"cannot make {path}: {error.strerror}")
            finally:
                os.umask(mask)
            st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            if judge and st.st_uid != 0:
                refuse(path, f"is a symbolic link that belongs to the account {account(st)}, not to root: "
                             "that account chose where it leads")
            links += 1
            if links > 40:
                refuse(given, "has too many symbolic links on the way")
            target = os.readlink(path)
            if target.startswith("/"):
                current = "/"
            todo = target.split("/") + todo
            continue
        if stat.S_ISDIR(st.st_mode):
            if judge:
                check_folder(path, st, last)
        elif role == "file" and last:
            if judge:
                check_file(path, st)
        else:
            refuse(path, "is not a folder")
        current = path
        reached = st
    # A folder left by "..": judged on the way down already.
    return current, reached if reached is not None else os.lstat(current)
