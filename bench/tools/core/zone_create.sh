#!/usr/bin/env bash
# Whole-program figures on zones made as users make them: each zone by its
# own POST /admin/config/zone (a 100-character description, one network),
# through nginx against the core and its local cluster. At 50 zones and then,
# made on top, at 2,000: one zone's update (PUT of a 100-character
# description of the last zone made) and the list of the zones
# (GET /admin/config/zone), one client on one keep-alive connection, after
# untimed warm-up updates. Then, a while after that load
# (VRK_BENCH_IDLE_SECONDS, 60), the core's VmRSS, and the same read of a
# core started fresh on what the load left.
#
#   bash bench/tools/core/zone_create.sh [build folder]
#   VRK_BENCH_OTHER_BUILD=<build folder> bash bench/tools/core/zone_create.sh [build folder]
#
# With VRK_BENCH_OTHER_BUILD a second build runs beside the first, each on
# an installation of its own, both up at once; every step goes to both, the
# timed ones in rounds whose order alternates, so that both see the same
# machine. VRK_BENCH_CPUS (a taskset list, say 0,1) pins each build's core,
# cluster and nginx; the client is not pinned. Goals: the update's p50 at
# 2,000 zones at most 3x the one at 50; the list of 2,000 no slower than the
# other build's; the memory a while after load within 2x of a fresh core's.
#
# Needs what bench/tools/core/running_core.sh needs. VRK_BENCH_SMOKE makes
# 10 and 100 zones, fewer rounds and requests and a short idle (figures not
# worth reading); VRK_BENCH_ZONES ("50 2000") sets the two sizes. Everything
# runs on 127.0.0.1 ports found free and is removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
self="$here/bench/tools/core/zone_create.sh"

if [ "${1:-}" = --hold ]; then
  # One build's installation, held for the driver on stdin and fd 3: a
  # line "ready <port> <core pid>" once its core serves the key, again
  # after each "restart" read; the end of stdin ends it (and the exit of
  # running_core.sh removes all it made).
  build=$(realpath "$2")
  bench_name=zonecreate core_loglevel=warning
  exec 3>&1 1>&2
  # shellcheck source=running_core.sh
  source "$here/bench/tools/core/running_core.sh"
  # The core and what it starts keep nothing of the driver's pipe.
  start_core 3>&-
  serve_admin_key
  echo "ready $restport $corepid" >&3
  while read -r command; do
    case "$command" in
      restart) stop_core; start_core 3>&-
               for _ in $(seq 1 600); do [ "$(api_code /admin/config/zone)" = 200 ] && break; sleep 0.1; done
               echo "ready $restport $corepid" >&3 ;;
      *) echo "unknown command: $command" >&2; exit 2 ;;
    esac
  done
  exit 0
fi

build=$(realpath "${1:-$here/build}")
other=""
if [ -n "${VRK_BENCH_OTHER_BUILD:-}" ]; then other=$(realpath "$VRK_BENCH_OTHER_BUILD"); fi

sizes=${VRK_BENCH_ZONES:-50 2000} rounds=4 requests=25 warmups=3 idle=${VRK_BENCH_IDLE_SECONDS:-60}
if [ -n "${VRK_BENCH_SMOKE:-}" ] && [ "${VRK_BENCH_SMOKE}" != 0 ]; then
  sizes=${VRK_BENCH_ZONES:-10 100} rounds=2 requests=3 warmups=1 idle=3
fi
read -r -a size_list <<<"$sizes"
[ "${#size_list[@]}" -eq 2 ] && [ "${size_list[0]}" -lt "${size_list[1]}" ] ||
  { echo "VRK_BENCH_ZONES needs two sizes, the smaller first: $sizes" >&2; exit 2; }

builds=("$build")
[ -z "$other" ] || builds+=("$other")
echo "start of each installation: cluster creation, database migration and the administrator (not measured)"
exec /usr/bin/python3 - "$self" "${VRK_BENCH_CPUS:-}" "$rounds" "$requests" "$warmups" "$idle" \
  "${size_list[0]}" "${size_list[1]}" "${builds[@]}" <<'PY'
import http.client, json, statistics, subprocess, sys, time

script, cpus = sys.argv[1], sys.argv[2]
rounds, requests, warmups, idle, small, large = (int(v) for v in sys.argv[3:9])
builds = sys.argv[9:]
names = ["this", "other"][:len(builds)]
apikey = "0123456789abcdef0123456789abcdef0a1b"   # what running_core.sh serves

def fail(text):
    sys.exit("harness error: " + text)

class Installation:
    def __init__(self, name, build):
        self.name = name
        command = ["bash", script, "--hold", build]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        # Its stdout is the protocol (fd 3 there); its own output goes on
        # to stderr.
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.conn = None
        self.zones = []      # ids of the zones made here, in order

    def ready(self):
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "ready":
            fail("the installation of %s did not start (%r)" % (self.name, line))
        self.port, self.pid = int(line[1]), int(line[2])
        self.reconnect()

    def restart(self):
        self.conn.close()
        self.proc.stdin.write("restart\n")
        self.proc.stdin.flush()

    def reconnect(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, path, body=None):
        try:
            self.conn.request(method, path, body=None if body is None else json.dumps(body).encode(),
                              headers={"apikey": apikey, "Content-Type": "application/json"})
            answer = self.conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException) as e:
            fail("%s: %s %s: %s" % (self.name, method, path, e))
        if not 200 <= answer.status < 300:
            fail("%s: %s %s answered %d: %s" % (self.name, method, path, answer.status,
                                                data[:300].decode(errors="replace")))
        return data

    def rss_kb(self):
        # A figure, not a verdict on the process: the driver holds its
        # installation, which ends the core only when told.
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        fail("%s: no VmRSS for the core %d" % (self.name, self.pid))

held = [Installation(n, b) for n, b in zip(names, builds)]
try:
    for inst in held:
        inst.ready()

    def make_zones(inst, count):
        # One by one, as an administrator's screen makes them. A connection
        # of its own, made again well before nginx's keepalive_requests, and
        # none left idle past its keepalive_timeout.
        inst.reconnect()
        while len(inst.zones) < count:
            i = len(inst.zones)
            if i % 500 == 499:
                inst.reconnect()
            body = {"name": "z%d" % i, "description": ("zone %d made by a create " % i).ljust(100, "x"),
                    "networks": ["10.%d.%d.0/24" % (i // 250, i % 250)]}
            made = json.loads(inst.call("POST", "/admin/config/zone", body))
            try:
                inst.zones.append(int(made["id"]))
            except (KeyError, TypeError, ValueError):
                fail("%s: the create answered no id: %r" % (inst.name, made))

    serial = [0]
    def update(inst):
        serial[0] += 1
        text = ("update %d " % serial[0]).ljust(100, "u")
        zone = inst.zones[-1]
        t0 = time.perf_counter()
        data = inst.call("PUT", "/admin/config/zone/%d" % zone, {"description": text})
        elapsed = time.perf_counter() - t0
        if json.loads(data).get("description") != text:
            fail("%s: the update of zone %d answered another description" % (inst.name, zone))
        return elapsed

    def listing(inst):
        t0 = time.perf_counter()
        data = inst.call("GET", "/admin/config/zone")
        return time.perf_counter() - t0, data

    updates = {(i.name, n): [] for i in held for n in (small, large)}
    lists = {(i.name, n): [] for i in held for n in (small, large)}
    list_bytes = {}

    def turn(inst, n):
        # A connection per turn: nginx ends one after its keepalive_requests.
        inst.reconnect()
        _, data = listing(inst)
        ids = {z.get("id") for z in json.loads(data)}
        if not set(inst.zones) <= ids:
            fail("%s: the list of %d zones misses some made" % (inst.name, n))
        for _ in range(warmups):
            update(inst)
        sock = inst.conn.sock
        mine = [update(inst) for _ in range(requests)]
        for _ in range(requests):
            elapsed, data = listing(inst)
            lists[(inst.name, n)].append(elapsed)
            list_bytes[(inst.name, n)] = len(data)
        if inst.conn.sock is not sock:
            fail("%s: the connection was made again among the timed requests" % inst.name)
        updates[(inst.name, n)].extend(mine)
        return statistics.median(mine), statistics.median(lists[(inst.name, n)][-requests:])

    def ms(seconds):
        return "%.1f ms" % (seconds * 1000)

    for n in (small, large):
        t0 = time.monotonic()
        for inst in held:
            make_zones(inst, n)
        print("%d zones made by creates in each installation (%.0f s)" % (n, time.monotonic() - t0), flush=True)
        for r in range(1, rounds + 1):
            order = held if r % 2 else held[::-1]
            for inst in order:
                u, l = turn(inst, n)
                print("  round %d, %s: update p50 %s, list p50 %s" % (r, inst.name, ms(u), ms(l)), flush=True)

    # After the last load: the memory once the core has settled, beside a
    # core started fresh on what the load left.
    time.sleep(idle)
    loaded = {i.name: i.rss_kb() for i in held}
    for inst in held:
        inst.restart()
    for inst in held:
        inst.ready()
        inst.call("GET", "/admin/config/zone")
    time.sleep(idle)
    fresh = {i.name: i.rss_kb() for i in held}

    def p99(values):
        # The smallest value no more than 1% of the values exceed.
        ordered = sorted(values)
        return ordered[min(len(ordered) - 1, -(-99 * len(ordered) // 100) - 1)]

    print("\n%6s %8s %9s %12s %12s %12s" % ("build", "zones", "list KB", "update p50", "update p99", "list p50"))
    for inst in held:
        for n in (small, large):
            key = (inst.name, n)
            print("%6s %8d %9d %12s %12s %12s" % (inst.name, n, round(list_bytes[key] / 1024),
                                                  ms(statistics.median(updates[key])), ms(p99(updates[key])),
                                                  ms(statistics.median(lists[key]))))
    for inst in held:
        ratio = statistics.median(updates[(inst.name, large)]) / statistics.median(updates[(inst.name, small)])
        print("%s: update at %d zones / at %d zones: %.2fx (goal <= 3.0x)" % (inst.name, large, small, ratio))
    if len(held) == 2:
        a, b = (statistics.median(lists[(i.name, large)]) for i in held)
        print("list of %d zones, this / other: %.2fx (goal <= 1.0x)" % (large, a / b))
    for inst in held:
        print("%s: VmRSS %ds after load %d kB, fresh core %d kB after %ds: %.2fx (goal <= 2.0x)"
              % (inst.name, idle, loaded[inst.name], fresh[inst.name], idle, loaded[inst.name] / fresh[inst.name]))
    print("(%d rounds, %d timed updates and lists of each size per round and build)" % (rounds, requests))
finally:
    # The end of its stdin ends each installation, which then removes all
    # it made; a failed one has said why on stderr.
    for inst in held:
        if inst.conn is not None:
            inst.conn.close()
        inst.proc.stdin.close()
    ended = [(i.name, i.proc.wait()) for i in held]
    if any(rc != 0 for _, rc in ended):
        fail("an installation ended badly: %r" % ended)
PY
