"""The settings file and demo-credentials, as the run reads and changes them."""

import errno
import os
import stat

# Beside the settings file, so that its rename is atomic; a run killed as it
# writes leaves it, and the next run removes it (start.py).
ASIDE = ".new"


def ini_get(path, section, key):
    """One value of an INI file, empty when absent."""
    current = None
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1]
            elif current == section and line.split("=", 1)[0].strip() == key:
                return line.split("=", 1)[1].strip().strip('"') if "=" in line else ""
    return ""


def ini_set(path, section, key, value):
    """Sets one value, every other line left as it is. The file is replaced
    whole: a run cut short leaves the old one or the new."""
    with open(path, encoding="utf-8") as old:
        lines = old.read().splitlines()
    current, done, out = None, False, []
    for line in lines:
        text = line.strip()
        if text.startswith("[") and text.endswith("]"):
            if current == section and not done:
                out.append(f"{key}={value}")
                done = True
            current = text[1:-1]
        elif current == section and not done and text.split("=", 1)[0].strip() == key:
            line, done = f"{key}={value}", True
        out.append(line)
    if not done:
        if current != section:
            out.append(f"[{section}]")
        out.append(f"{key}={value}")
    replace_whole(path, "\n".join(out) + "\n", stat.S_IMODE(os.stat(path).st_mode))


def sync(path, flags=os.O_RDONLY | os.O_NOFOLLOW):
    """fsync of a file, or of a folder (flags with O_DIRECTORY)."""
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace_whole(path, text, mode, before_rename=None):
    """Written aside, synced, renamed into place, and the rename synced: a
    run cut short leaves the old file or the new, and at most the file
    aside, which the next run removes."""
    aside = path + ASIDE
    try:
        os.unlink(aside)
    except FileNotFoundError:
        pass
    fd = os.open(aside, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        try:
            data = text.encode("utf-8")
            while data:
                data = data[os.write(fd, data):]
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        if before_rename:
            before_rename()
        os.replace(aside, path)
    except BaseException:
        try:
            os.unlink(aside)
        except OSError:
            pass
        raise
    sync(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)


def set_state(path, key, value):
    """Sets one key of demo-credentials, every other line as it is."""
    with open(path, encoding="utf-8") as old:
        lines = old.read().splitlines()
    out = [line for line in lines if line.partition("=")[0] != key]
    out.append(f"{key}={value}")
    replace_whole(path, "\n".join(out) + "\n", stat.S_IMODE(os.stat(path).st_mode))


class NotPrivate(Exception):
    """A file of secrets that is no private file of the run's account: why."""


def not_private(st):
    """Why a file of secrets is not its owner's alone, or "": judged as the
    core judges its own key file (platform::judgeSecretFile)."""
    mode = stat.S_IMODE(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISREG(st.st_mode):
        return "it is not a regular file"
    if st.st_uid != os.geteuid():
        try:
            import pwd
            owner = pwd.getpwuid(st.st_uid).pw_name
        except (KeyError, ImportError):
            owner = str(st.st_uid)
        return f"it belongs to the account {owner}, not to this run's"
    if mode & 0o022:
        return f"other accounts may change it (mode {mode:04o})"
    if mode & 0o077:
        return f"other accounts may open it (mode {mode:04o})"
    return ""


def read_state(path):
    """demo-credentials: the first value of each key. Refused (NotPrivate)
    unless it is a private file of the run's account: secrets another
    account could read are no secret, and a chmod would not take back what
    it read or holds open, so the file is left as it is. Read through the
    descriptor judged, never through a link."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise NotPrivate("it is a symbolic link")
        raise
    with os.fdopen(fd, encoding="utf-8") as lines:
        why = not_private(os.fstat(lines.fileno()))
        if why:
            raise NotPrivate(why)
        values = {}
        for line in lines:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key not in values:
                values[key] = value
    return values
