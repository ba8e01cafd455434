#!/usr/bin/python3
"""The configuration history's patch making against the reference kit.

Generates a configuration document of about 5.1 MB (800 workflows and 800
rules with 80 option values each, fixed seed) and three successors: one value
changed; 1% of the items edited, spread over the text; 16 option keys renamed
in every item. For each successor it times diff, patches and patch text from
the successor back to the document, ours (diffengine_bench) beside
python3-diff-match-patch done the same way (diff_main(new, previous, False)
with its 1 s time-out, patch_make, patch_toText), medians of 5, with the MD5
of the text beside. Every patch of ours is then verified by the test checker.

  /usr/bin/python3 bench/common/diff/compare_patch.py [build folder]
"""

import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import patch_checker  # noqa: E402
from diff_match_patch import diff_match_patch  # noqa: E402

RUNS = 5
SEED = 20240611
WORDS = ["scan", "engine", "timeout", "archive", "depth", "sanitize", "quarantine", "report", "hash",
         "filter", "limit", "mode", "level", "action", "type", "size", "priority", "retry", "notify", "skip"]

# (case, our time at most this share of the kit's, our patch at most this share of the kit's)
GOALS = {
    "one_value": (1 / 10, None),
    "one_percent": (1 / 20, 1 / 100),
    "every_item": (1 / 2, 1 / 4),
}


def option_value(rnd):
    kind = rnd.randrange(5)
    if kind == 0:
        return rnd.randrange(1_000_000)
    if kind == 1:
        return rnd.random() < 0.5
    if kind == 2:
        return "%08x-%04x-%04x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16), rnd.getrandbits(16),
                                         rnd.getrandbits(48))
    if kind == 3:
        return [rnd.choice(WORDS) for _ in range(rnd.randrange(1, 4))]
    return rnd.choice(WORDS) + "_" + rnd.choice(WORDS)


def make_item(kind, index, rnd, keys):
    return {
        "id": "%s-%04d-%012x" % (kind, index, rnd.getrandbits(48)),
        "name": "%s %d %s" % (kind.capitalize(), index, rnd.choice(WORDS)),
        "description": " ".join(rnd.choice(WORDS) for _ in range(12)),
        "enabled": rnd.random() < 0.8,
        "options": {key: option_value(rnd) for key in keys},
    }


def option_keys(kind):
    return ["%s_%s_%s_%02d" % (kind[:2], WORDS[n % len(WORDS)], WORDS[(7 * n + 3) % len(WORDS)], n) for n in range(80)]


def compact(document):
    return json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def documents():
    rnd = random.Random(SEED)
    base = {"schema-version": 9, "pages": {"general": {"language": "en", "retention": 30}}}
    base["workflow"] = [make_item("workflow", i, rnd, option_keys("workflow")) for i in range(800)]
    base["rule"] = [make_item("rule", i, rnd, option_keys("rule")) for i in range(800)]
    text = compact(base)
    items = base["workflow"] + base["rule"]

    one = json.loads(text)
    middle = one["rule"][0]["options"]
    key = sorted(middle)[40]
    middle[key] = (middle[key] + 1) if isinstance(middle[key], int) and not isinstance(middle[key], bool) else 7

    spread = json.loads(text)
    spread_items = spread["workflow"] + spread["rule"]
    step = len(items) // 16
    for n in range(16):
        item = spread_items[n * step + step // 2]
        item["name"] += " (edited)"
        for key in rnd.sample(sorted(item["options"]), 3):
            item["options"][key] = option_value(rnd)

    renamed = json.loads(text)
    for kind in ("workflow", "rule"):
        chosen = rnd.sample(option_keys(kind), 16)
        for item in renamed[kind]:
            for key in chosen:
                item["options"][key + "_mode"] = item["options"].pop(key)

    return text, {"one_value": compact(one), "one_percent": compact(spread), "every_item": compact(renamed)}


def kit_figures(current, previous):
    kit = diff_match_patch()
    kit.Diff_Timeout = 1.0
    times = []
    patch = ""
    for _ in range(RUNS):
        start = time.perf_counter()
        diffs = kit.diff_main(current, previous, False)
        patch = kit.patch_toText(kit.patch_make(current, diffs))
        times.append(time.perf_counter() - start)
    md5_times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        hashlib.md5(previous.encode("utf-8")).hexdigest()
        md5_times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000, len(patch.encode("utf-8")), statistics.median(md5_times) * 1000


def our_figures(program, folder):
    run = subprocess.run([program, "--benchmark_repetitions=%d" % RUNS, "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true", folder],
                         check=True, capture_output=True, text=True)
    figures = {}
    for row in json.loads(run.stdout)["benchmarks"]:
        if row.get("aggregate_name") != "median":
            continue
        what, case = row["run_name"].split("/")[:2]
        entry = figures.setdefault(case, {})
        entry[what] = row["real_time"]
        if what == "patch":
            entry["bytes"] = int(row["patch_bytes"])
    return figures


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    program = os.path.join(build, "bench", "common", "diff", "diffengine_bench")
    if not os.access(program, os.X_OK):
        sys.exit("build diffengine_bench first (%s)" % program)

    previous, successors = documents()
    print("document: %.2f MB, %d characters" % (len(previous.encode("utf-8")) / 1e6, len(previous)))
    with tempfile.TemporaryDirectory(prefix="vrk-patch-bench.") as folder:
        for case, current in successors.items():
            with open(os.path.join(folder, case + ".new"), "w", encoding="utf-8") as f:
                f.write(current)
            with open(os.path.join(folder, case + ".previous"), "w", encoding="utf-8") as f:
                f.write(previous)
        ours = our_figures(program, folder)

        header = "%-12s %10s %10s %8s %7s | %11s %11s %8s %7s | %8s %8s" % (
            "case", "ours ms", "kit ms", "ratio", "goal", "ours bytes", "kit bytes", "ratio", "goal",
            "md5 ours", "md5 kit")
        print(header)
        print("-" * len(header))
        met = True
        for case, current in successors.items():
            kit_ms, kit_bytes, kit_md5 = kit_figures(current, previous)
            our = ours[case]
            time_ratio = our["patch"] / kit_ms
            size_ratio = our["bytes"] / kit_bytes if kit_bytes else float("nan")
            time_goal, size_goal = GOALS[case]
            time_ok = time_ratio <= time_goal
            size_ok = size_goal is None or size_ratio <= size_goal
            met = met and time_ok and size_ok
            print("%-12s %10.1f %10.1f %8.4f %7s | %11d %11d %8.4f %7s | %8.2f %8.2f" % (
                case, our["patch"], kit_ms, time_ratio, ("<=%.3g" % time_goal) + ("" if time_ok else "!"),
                our["bytes"], kit_bytes, size_ratio,
                "-" if size_goal is None else ("<=%.3g" % size_goal) + ("" if size_ok else "!"),
                our["md5"], kit_md5))

        print("\nratio: ours / kit (smaller is better); '!' marks a missed goal")
        verified = True
        for case, current in successors.items():
            with open(os.path.join(folder, case + ".patch"), encoding="utf-8") as f:
                patch = f.read()
            failures = patch_checker.check_case(current, previous, patch)
            verified = verified and not failures
            print("checker %-12s %s" % (case, "ok" if not failures else "; ".join(failures)))
    print("goals %s, patches %s" % ("met" if met else "MISSED", "verified" if verified else "FAILED"))
    return 0 if verified else 1


if __name__ == "__main__":
    sys.exit(main())
