#!/usr/bin/python3
"""ctest's word for a case is what the case's exit code says: a failure is
Failed and a pass Passed, also when the case printed gtest's words for a
skip (another run's output it relays); a skip is Skipped. The cases of
gtest_outcome_probe are registered as every test program's are
(vrk_gtest_cases), in a ctest folder of this test's own. Then the probe run
whole on several of its cases at once, as by hand: 77 (a skip) only when
some skipped and all the others did too; a failure among skips is a failure.

  ctest_outcomes_test.py <ctest> <the probe's cases include file> <the probe>
"""

import os
import re
import subprocess
import sys
import tempfile

EXPECTED = {
    "Outcome.Passes": "Passed",
    "Outcome.PassesRelayingASkip": "Passed",
    "Outcome.Skips": "Skipped",
    "Outcome.Fails": "Failed",
    "Outcome.FailsRelayingASkip": "Failed",
}
# The probe run whole on the cases of a filter, and its exit code.
WHOLE = [
    ("Outcome.Skips", 77),
    ("Outcome.Skips:Outcome.Fails", 1),
    ("Outcome.Skips:Outcome.Passes", 0),
    ("Outcome.Skips:Outcome.Passes:Outcome.Fails", 1),
]
# "1/5 Test #1: Outcome.Passes ..........   Passed    0.01 sec"
LINE = re.compile(r"Test +#\d+: (\S+) \.+ *(?:\*\*\*)?(\w+)")


def main():
    ctest, include, probe = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="vrk-ctest-outcomes-") as folder:
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w", encoding="utf-8") as testfile:
            testfile.write(f'include("{include}")\n')
        # The probe's cases take moments; the bound is for a hang.
        ran = subprocess.run([ctest, "--test-dir", folder, "--timeout", "120"], capture_output=True, text=True,
                             timeout=600)
    said = {match.group(1): match.group(2) for match in LINE.finditer(ran.stdout)}
    failed = 0
    for case, expected in EXPECTED.items():
        print(f"{case}: {said.get(case, 'not run')}")
        if said.get(case) != expected:
            failed += 1
            print(f"  expected {expected}")
    if set(said) != set(EXPECTED):
        failed += 1
        print(f"ctest ran {sorted(said)}")
    if failed:
        print("--- what ctest printed:")
        print(ran.stdout, ran.stderr)
    for cases, expected in WHOLE:
        whole = subprocess.run([probe, f"--gtest_filter={cases}"], capture_output=True, text=True, timeout=120)
        print(f"the probe on {cases}: exit code {whole.returncode}")
        if whole.returncode != expected:
            failed += 1
            print(f"  expected {expected}; it printed:")
            print(whole.stdout, whole.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
