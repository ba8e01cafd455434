#!/usr/bin/env bash
# Whole-program figures: the core's resident memory a while after each of
# four rounds of REST load, beside what a core freshly started on the same
# configuration holds when idle. A round is 16 connections through nginx
# making zones, changing and deleting them, listing them and exporting the
# configuration for VRK_BENCH_LOAD_SECONDS (100); VRK_BENCH_IDLE_SECONDS (60)
# later the core's VmRSS is read. Then the core is stopped and started
# again on what the rounds left, and its VmRSS read after the same idle
# time. Goal: every round within 2x of the fresh core, and no round above
# the one before it by more than the noise of the first.
#
#   bash bench/tools/core/memory_rounds.sh [build folder]
#
# Needs what bench/tools/core/startup.sh needs, and psql. VRK_BENCH_SMOKE
# shortens the rounds to a few seconds (figures not worth reading).
# Everything runs on 127.0.0.1 ports found free and is removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$here/build}")
bench_name=memory core_loglevel=warning
# shellcheck source=running_core.sh
source "$here/bench/tools/core/running_core.sh"

load_seconds=${VRK_BENCH_LOAD_SECONDS:-100}
idle_seconds=${VRK_BENCH_IDLE_SECONDS:-60}
if [ -n "${VRK_BENCH_SMOKE:-}" ] && [ "${VRK_BENCH_SMOKE}" != 0 ]; then load_seconds=5; idle_seconds=3; fi
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$corepid/status"; }

echo "first start: cluster creation, database migration and the administrator (not measured)"
start_core
serve_admin_key

# One round of load; prints requests done and failed.
load_round() {
  python3 - "$restport" "$apikey" "$1" <<'PY'
import http.client, json, random, sys, threading, time
port, key, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
done = [0]; failed = [0]; lock = threading.Lock()
def worker(n):
    rnd = random.Random(n)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    mine = []
    def call(method, path, body=None):
        nonlocal conn
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"apikey": key, "Content-Type": "application/json"})
            r = conn.getresponse(); data = r.read()
            ok = 200 <= r.status < 300
        except Exception:
            conn.close(); conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            data, ok = b"", False
        with lock:
            done[0] += 1
            if not ok: failed[0] += 1
        return ok, data
    i = 0
    while time.monotonic() < end:
        i += 1
        text = ("zone %d.%d " % (n, i)).ljust(100, "x")
        p = rnd.random()
        if p < 0.30 or not mine:
            ok, data = call("POST", "/admin/config/zone",
                            {"name": "z%d-%d" % (n, i), "description": text, "networks": ["10.%d.%d.0/24" % (n, i % 250)]})
            try:
                if ok: mine.append(int(json.loads(data)["id"]))
            except Exception:
                pass
        elif p < 0.60:
            call("PUT", "/admin/config/zone/%d" % rnd.choice(mine), {"description": text})
        elif p < 0.70:
            call("DELETE", "/admin/config/zone/%d" % mine.pop(rnd.randrange(len(mine))))
        elif p < 0.95:
            call("GET", "/admin/config/zone")
        else:
            call("GET", "/admin/export")
threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(done[0], failed[0])
PY
}

figures=()
for round in 1 2 3 4; do
  read -r requests failures < <(load_round "$load_seconds")
  sleep "$idle_seconds"
  kb=$(rss_kb)
  zones=$(curl -s -H "apikey: $apikey" "http://127.0.0.1:$restport/admin/config/zone" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
  figures+=("$kb")
  printf 'round %d: %6d requests (%d failed), %5d zones, VmRSS %4d MB %ds after the load\n' \
    "$round" "$requests" "$failures" "$zones" $((kb / 1024)) "$idle_seconds"
done
stop_core
start_core
sleep "$idle_seconds"
fresh=$(rss_kb)
stop_core
printf 'fresh core on the same configuration: VmRSS %4d MB %ds after its start\n' $((fresh / 1024)) "$idle_seconds"
python3 - "$fresh" "${figures[@]}" <<'PY'
import sys
fresh, rounds = int(sys.argv[1]), [int(v) for v in sys.argv[2:]]
print("\n%-8s %10s %10s %8s" % ("", "core", "fresh", "ratio"))
for i, kb in enumerate(rounds, 1):
    print("round %d  %7d MB %7d MB %7.2fx  (goal <= 2.00x)" % (i, kb // 1024, fresh // 1024, kb / fresh))
rises = [b - a for a, b in zip(rounds, rounds[1:])]
print("rise from round to round: " + ", ".join("%+d MB" % (r // 1024) for r in rises))
PY
