#!/usr/bin/python3
"""Every program's --help fits a terminal of 80 columns and names each of
its options: each program of the table is run with --help, from an empty
folder without settings, and must answer with exit code 0 on standard
output alone.

  help_width_test.py <source folder> <name>=<program> ...

The names are the table's below; the programs come from the build.
"""

import os
import subprocess
import sys
import tempfile

WIDTH = 80

# name: how it is started (the program's path is put in for "{}") and the
# options its --help must name.
PROGRAMS = {
    "run-core.sh": (["bash", "{source}/scripts/run-core.sh"], ["--dir", "--port", "--help"]),
    "start-core.sh": (["bash", "{source}/scripts/start-core.sh"], ["--build", "--dir", "--port", "--help"]),
    "quorvex-core": (["{}"], ["--stop", "--stop-leftovers", "--help"]),
    "quorvex-sign-descriptor": (["{}"], ["--key", "--help"]),
    "quorvex-migrate-db": (["{}"], ["--help"]),
    "quorvex-upgrade-db-v2": (["{}"], ["--help"]),
    "quorvex-postgres-info": (["{}"], ["--help"]),
}


def main():
    source = os.path.abspath(sys.argv[1])
    given = dict(argument.split("=", 1) for argument in sys.argv[2:])
    failed = 0
    for name, (command, options) in PROGRAMS.items():
        program = given.get(name, "")
        if "{}" in command and not os.path.isfile(program):
            print(f"{name}: harness error: no program given or it is missing ({program or 'none'})")
            failed += 1
            continue
        argv = [part.format(program, source=source) for part in command] + ["--help"]
        with tempfile.TemporaryDirectory() as empty:
            # No settings file in the working folder nor in the system's.
            env = dict(os.environ, XDG_CONFIG_DIRS=empty)
            run = subprocess.run(argv, cwd=empty, env=env, capture_output=True, timeout=60,
                                 stdin=subprocess.DEVNULL)
        out = run.stdout.decode("utf-8", "replace")
        said = []
        if run.returncode != 0:
            said.append(f"exit code {run.returncode}, not 0")
        if run.stderr:
            said.append(f"standard error: {run.stderr.decode('utf-8', 'replace').strip()}")
        if not out.strip():
            said.append("no help on standard output")
        for number, line in enumerate(out.splitlines(), 1):
            if "\t" in line or len(line) > WIDTH:
                said.append(f"line {number} is {len(line.expandtabs())} columns: {line}")
        for option in options:
            if option not in out:
                said.append(f"does not name {option}")
        for what in said:
            print(f"{name}: {what}")
        if said:
            failed += 1
        else:
            print(f"{name}: {len(out.splitlines())} lines, each within {WIDTH} columns")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
