#!/usr/bin/python3
"""The run's stops (Stops in scripts/start-core/__main__.py): what a stop
came by is what the first one came by, a signal or the request of
`./quorvex-core --stop`, whatever comes after it; and each stop is handed
to the core, once it runs, as SIGTERM, also once the core has ended.

__main__.py starts the run when it is loaded: the class is taken from its
source alone.

  start_core_stops_test.py <source folder>
"""

import ast
import os
import signal
import subprocess
import sys

SIGNAL = None  # take() as the signal handler calls it
REQUEST = "./quorvex-core --stop"  # as the run takes --stop's request
# A bound for a core that does not end; one handed SIGTERM ends at once.
CORE_SECONDS = 60


def load_stops(source):
    path = os.path.join(source, "scripts", "start-core", "__main__.py")
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Stops"]
    namespace = {"signal": signal}
    exec(compile(ast.Module(body=found, type_ignores=[]), path, "exec"), namespace)
    return namespace["Stops"]


def take(stops, by):
    if by is SIGNAL:
        stops.take()
    else:
        stops.take(by)


def main():
    Stops = load_stops(sys.argv[1])
    failed = 0

    def expect(name, seen, wanted):
        nonlocal failed
        print(f"{name}: {seen!r}")
        if seen != wanted:
            failed += 1
            print(f"  expected {wanted!r}")

    for name, order, first in [
        ("a signal", [SIGNAL], "a signal"),
        ("the request", [REQUEST], REQUEST),
        ("a signal, then the request", [SIGNAL, REQUEST], "a signal"),
        ("the request, then a signal", [REQUEST, SIGNAL], REQUEST),
        ("the request, then two signals", [REQUEST, SIGNAL, SIGNAL], REQUEST),
    ]:
        stops = Stops()
        for by in order:
            take(stops, by)
        expect(f"{name}: by", stops.by, first)
        expect(f"{name}: count", stops.count, len(order))

    core = subprocess.Popen(["/bin/sleep", "600"])
    stops = Stops()
    stops.core = os.pidfd_open(core.pid)
    try:
        take(stops, REQUEST)
        core.wait(timeout=CORE_SECONDS)
        expect("the core, handed the stop: its end", core.returncode, -signal.SIGTERM)
        # Ended and reaped: a stop handed on now reaches nobody, and fails nothing.
        take(stops, SIGNAL)
        expect("a stop after the core's end: by", stops.by, REQUEST)
    finally:
        os.close(stops.core)
        if core.poll() is None:
            core.kill()
            core.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
