#!/usr/bin/env bash
# Whole-program figures: one zone's update (PUT /admin/config/zone/<id> of a
# 100-character description) through nginx against the core and its local
# cluster, at 50 zones and at 2,000 zones side by side on one core, and the
# list of the zones (GET /admin/config/zone) beside it. Both sizes are
# documents made from one export of the core's configuration (zones 2..n+1
# after the built-in zone 1) and put in place with POST /admin/import, which
# replaces a type's items by the document's with their ids. In every round
# each size in turn, which one first alternating: its import, untimed
# warm-up updates, then timed updates of its last zone and timed lists, one
# client on one keep-alive connection. Goal: the update's p50 at 2,000 zones
# at most 3x the one at 50.
#
#   bash bench/tools/core/zone_update.sh [build folder]
#
# Needs what bench/tools/core/startup.sh needs, and psql. VRK_BENCH_SMOKE
# makes fewer rounds and requests (figures not worth reading). Everything
# runs on 127.0.0.1 ports found free and is removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$here/build}")
bench_name=zoneupdate core_loglevel=warning
# shellcheck source=running_core.sh
source "$here/bench/tools/core/running_core.sh"

rounds=4 requests=25 warmups=3
if [ -n "${VRK_BENCH_SMOKE:-}" ] && [ "${VRK_BENCH_SMOKE}" != 0 ]; then rounds=2 requests=3 warmups=1; fi

echo "first start: cluster creation, database migration and the administrator (not measured)"
start_core
serve_admin_key

python3 - "$restport" "$apikey" "$rounds" "$requests" "$warmups" <<'PY' || { echo "the benchmark failed; the core's log:" >&2; tail -n 20 "$corelog" >&2; exit 1; }
import copy, http.client, json, statistics, sys, time

port, key = int(sys.argv[1]), sys.argv[2]
rounds, requests, warmups = (int(v) for v in sys.argv[3:6])
sizes = (50, 2000)
zone_key = "policy.zone.zone"

def fail(text):
    sys.exit("harness error: " + text)

conn = None
def call(method, path, body=None):
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(),
                     headers={"apikey": key, "Content-Type": "application/json"})
        answer = conn.getresponse()
        data = answer.read()
    except (OSError, http.client.HTTPException) as e:
        fail("%s %s: %s" % (method, path, e))
    if not 200 <= answer.status < 300:
        fail("%s %s answered %d: %s" % (method, path, answer.status, data[:300].decode(errors="replace")))
    return data

def reconnect():
    global conn
    if conn is not None:
        conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

reconnect()
exported = json.loads(call("GET", "/admin/export"))
zones = exported["config"][zone_key]["items"]
builtin = [z for z in zones if not z.get("mutable", True)]
if [z["id"] for z in builtin] != [1]:
    fail("the export's zones are not the built-in zone 1 alone: %r" % [z["id"] for z in zones])

def document(count):
    doc = copy.deepcopy(exported)
    doc["config"][zone_key]["items"] = builtin + [
        {"active": True, "id": i + 2, "mutable": True, "name": "z%d" % i,
         "description": ("zone %d of %d " % (i, count)).ljust(100, "x"),
         "networks": ["10.%d.%d.0/24" % (i // 250, i % 250)]}
        for i in range(count)]
    return doc

documents = {n: document(n) for n in sizes}
serial = [0]
def update(zone):
    serial[0] += 1
    text = ("update %d " % serial[0]).ljust(100, "u")
    t0 = time.perf_counter()
    data = call("PUT", "/admin/config/zone/%d" % zone, {"description": text})
    elapsed = time.perf_counter() - t0
    if json.loads(data).get("description") != text:
        fail("the update of zone %d answered another description" % zone)
    return elapsed

def listing():
    t0 = time.perf_counter()
    data = call("GET", "/admin/config/zone")
    return time.perf_counter() - t0, data

updates = {n: [] for n in sizes}
lists = {n: [] for n in sizes}
list_bytes = {}

def turn(n):
    # A connection per turn: nginx ends one after its keepalive_requests.
    reconnect()
    call("POST", "/admin/import", documents[n])
    _, data = listing()
    held = json.loads(data)
    if len(held) != n + 1:
        fail("after the import of %d zones the list holds %d zones, not %d" % (n, len(held), n + 1))
    zone = n + 1
    if zone not in {z["id"] for z in held}:
        fail("after the import of %d zones zone %d is not listed" % (n, zone))
    for _ in range(warmups):
        update(zone)
    sock = conn.sock
    mine = [update(zone) for _ in range(requests)]
    for _ in range(requests):
        elapsed, data = listing()
        lists[n].append(elapsed)
        list_bytes[n] = len(data)
    if conn.sock is not sock:
        fail("the connection was made again among the timed requests")
    updates[n].extend(mine)
    return statistics.median(mine)

def ms(seconds):
    return "%.1f ms" % (seconds * 1000)

for r in range(1, rounds + 1):
    order = sizes if r % 2 else sizes[::-1]
    p50 = {n: turn(n) for n in order}
    print("round %d: update p50 %s at %d zones, %s at %d zones (%s first)"
          % (r, ms(p50[50]), 50, ms(p50[2000]), 2000, order[0]), flush=True)

def p99(values):
    # The smallest value no more than 1% of the values exceed.
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, -(-99 * len(ordered) // 100) - 1)]

print("\n%8s %10s %12s %12s %12s" % ("zones", "list KB", "update p50", "update p99", "list p50"))
for n in sizes:
    print("%8d %10d %12s %12s %12s" % (n, round(list_bytes[n] / 1024), ms(statistics.median(updates[n])),
                                       ms(p99(updates[n])), ms(statistics.median(lists[n]))))
ratio = statistics.median(updates[2000]) / statistics.median(updates[50])
print("update at 2000 zones / at 50 zones: %.2fx (goal <= 3.0x)" % ratio)
print("(%d rounds, %d timed updates and lists of each size per round)" % (rounds, requests))
PY
