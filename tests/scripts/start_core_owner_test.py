#!/usr/bin/python3
"""A run of scripts/start-core.sh by an account other than the one its
installation folder belongs to (an ordinary account on root's
installation): the installation and every run on it are the folder's
account's. The run says so in one line and ends with 1, whether root's
hold is there or root removed it, and makes and changes nothing there; it
never tells the account to remove the hold, which would not help. In a
folder of the run's own account a hold of another account's is refused by
name, and once the account removed it, as the line says, the next run
makes its own.

Run as root; the other account is nobody. A run either ends by itself or
is held at its layout by the test hook and killed there by the test, whose
child it is.

    start_core_owner_test.py <source tree>
"""

import ctypes
import os
import pwd
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

OTHER = "nobody"
RUN_SECONDS = 120
PR_SET_PDEATHSIG = 1


class HarnessError(Exception):
    """A fixture that failed: no verdict."""


def dies_with_the_test():
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        os._exit(125)


def start_run(source, build, inst, other, hold=""):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    if hold:
        env["VRK_START_CORE_TEST_HOLD"] = hold
    return subprocess.Popen(["bash", os.path.join(source, "scripts", "start-core.sh"), "--build", build,
                             "--dir", inst],
                            user=other.pw_uid, group=other.pw_gid, extra_groups=[], cwd="/", env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=dies_with_the_test)


def run_to_end(source, build, inst, other):
    """(exit code, what the run said)."""
    run = start_run(source, build, inst, other)
    try:
        said, _ = run.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        run.kill()
        run.communicate()
        raise HarnessError(f"the run on {inst} did not end within {RUN_SECONDS} s")
    return run.returncode, said.decode("utf-8", "replace")


def held_run(source, build, inst, other, point):
    """Runs until the test hook holds it at point, then kills it: (whether
    it got there, what it said)."""
    run = start_run(source, build, inst, other, point)
    said = b""
    deadline = time.monotonic() + RUN_SECONDS
    try:
        while f"(test hook) held at {point}\n".encode() not in said:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([run.stdout], [], [], left)[0]:
                raise HarnessError(f"the run on {inst} neither reached {point} nor ended within {RUN_SECONDS} s")
            chunk = os.read(run.stdout.fileno(), 4096)
            if not chunk:
                return False, said.decode("utf-8", "replace")
            said += chunk
        return True, said.decode("utf-8", "replace")
    finally:
        # Not waited for before this: the pid is still the run's.
        if run.poll() is None:
            run.kill()
        run.wait()
        run.stdout.close()


def snapshot(folder):
    """Every entry below folder with its owner, mode, size and time."""
    seen = []
    for top, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            st = os.lstat(os.path.join(top, name))
            seen.append((os.path.relpath(os.path.join(top, name), folder), st.st_uid, st.st_mode, st.st_size,
                         st.st_mtime_ns))
    return sorted(seen)


def make_file(path, mode, uid=0, gid=0):
    with open(path, "w") as f:
        f.write("x=1\n")
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def roots_installation(inst, with_hold):
    """What a root's layout leaves, as far as a run looks before its hold."""
    os.mkdir(inst, 0o755)
    for folder, mode in (("run", 0o700), ("data", 0o755), ("data/logs", 0o755), ("extensions", 0o755)):
        os.mkdir(os.path.join(inst, folder), mode)
    make_file(os.path.join(inst, "HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"), 0o644)
    make_file(os.path.join(inst, "demo-credentials"), 0o600)
    if with_hold:
        make_file(os.path.join(inst, "start-core.lock"), 0o600)


def main():
    source = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: needs root, to pose root's installation and run as another account")
        return 77
    try:
        other = pwd.getpwnam(OTHER)
    except KeyError:
        print(f"skipped: no account {OTHER}")
        return 77
    if not shutil.which("psql"):
        print("skipped: no psql, which the run asks for before anything else")
        return 77
    sys.path.insert(0, os.path.join(source, "scripts", "start-core"))
    import start

    failed = 0

    def check(name, ok, *said):
        nonlocal failed
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            for line in said:
                print(f"     {line}")

    base = tempfile.mkdtemp(prefix="vrk-owner-")
    try:
        os.chmod(base, 0o755)
        # The build's programs: the run only needs them there before its hold.
        build = os.path.join(base, "build")
        for program in [source_path for source_path, _ in start.PROGRAMS] + [start.INFOTOOL]:
            os.makedirs(os.path.dirname(os.path.join(build, program)), 0o755, exist_ok=True)
            make_file(os.path.join(build, program), 0o755)

        rows = [("root's installation with root's hold in it", True),
                ("root's installation whose hold root removed", False)]
        for name, with_hold in rows:
            inst = os.path.join(base, "hold" if with_hold else "no-hold")
            roots_installation(inst, with_hold)
            before = snapshot(inst)
            code, said = run_to_end(source, build, inst, other)
            expected = (f"{inst} belongs to the account root: an installation there is root's, and every run on it "
                        "must be root's. Run this as root, or give --dir a folder of your own\n")
            check(f"{name}: ends with 1", code == 1, f"ended with {code}: {said!r}")
            check(f"{name}: says whose the installation is, in one line", said == expected,
                  f"said {said!r}", f"expected {expected!r}")
            check(f"{name}: nothing made or changed", snapshot(inst) == before,
                  f"before {before}", f"after {snapshot(inst)}")

        name = "the account's own folder with root's hold in it"
        inst = os.path.join(base, "own")
        os.mkdir(inst, 0o755)
        os.chown(inst, other.pw_uid, other.pw_gid)
        hold = os.path.join(inst, "start-core.lock")
        make_file(hold, 0o600)
        code, said = run_to_end(source, build, inst, other)
        expected = (f"{hold} is no hold of this script's: it belongs to the account root, not to this run's. Remove "
                    "it; the next run makes it anew\n")
        check(f"{name}: refused by name with 1", code == 1 and said == expected,
              f"ended with {code}: {said!r}", f"expected {expected!r}")
        removed = subprocess.run(["rm", "-f", hold], user=other.pw_uid, group=other.pw_gid, extra_groups=[],
                                 capture_output=True)
        if removed.returncode != 0 or os.path.lexists(hold):
            raise HarnessError(f"{OTHER} could not remove {hold}: {removed.stderr.decode().strip()}")
        reached, said = held_run(source, build, inst, other, "layout")
        check(f"{name}, removed: the next run gets past its hold", reached, f"said {said!r}")
        try:
            st = os.lstat(hold)
            made = (stat.S_ISREG(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode), st.st_nlink)
        except FileNotFoundError:
            made = None
        check(f"{name}, removed: the next run made its own", made == (True, other.pw_uid, 0o600, 1),
              f"found {made}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except HarnessError as error:
        print(f"harness error: {error}")
        sys.exit(1)
