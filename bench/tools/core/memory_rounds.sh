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
core="$build/src/tools/core/quorvex-core"
infotool="$build/src/tools/postgres_info/quorvex-postgres-info"
migrate="$build/src/tools/migrate_db/quorvex-migrate-db"
upgrade="$build/src/tools/upgrade_db_v2/quorvex-upgrade-db-v2"
for f in "$core" "$infotool" "$migrate" "$upgrade" "$build/extensions/libdbpg.so" "$build/extensions/libauth.so"; do
  [ -e "$f" ] || { echo "build the project first: $f is missing" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
command -v psql >/dev/null || { echo "psql is needed" >&2; exit 1; }

bindir=$(pg_config --bindir)
account=${VRK_PG_ACCOUNT:-postgres}
# setpriv rather than runuser: no PAM session, whose cost would be counted
# on PostgreSQL's side.
as_account() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid="$account" --regid="$account" --init-groups -- "$@"; else "$@"; fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

work=$(mktemp -d /tmp/vrk-core-memory-bench.XXXXXX)
# The cluster's account and nginx's workers pass through it.
chmod 755 "$work"
inst="$work/inst"
pgdata="$inst/data/pg_data"
corelog="$inst/data/logs/core.log"
corepid=""
cleanup() {
  if [ -n "$corepid" ] && kill -0 "$corepid" 2>/dev/null; then
    kill -TERM "$corepid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$corepid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$corepid" 2>/dev/null || true
  fi
  [ -d "$pgdata" ] && as_account "$bindir/pg_ctl" -D "$pgdata" -m immediate stop >/dev/null 2>&1 || true
  # An nginx left behind by a killed core: only the one with our prefix.
  local p
  for p in $(pgrep -f "nginx: master process .* -p $inst/nginx/ " || true); do kill -QUIT "$p" 2>/dev/null || true; done
  if [ -n "${VRK_BENCH_KEEP_LOG:-}" ]; then cp "$corelog" "$VRK_BENCH_KEEP_LOG" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

restport=$(free_port)
agentport=$(free_port)
pgport=$(free_port)
# A port of this machine where nothing listens: the update downloader's
# fetches fail here instead of leaving the machine.
closedport=$(free_port)
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

mkdir -p "$inst/data/logs" "$inst/run" "$inst/extensions"
chmod 700 "$inst/run"
# The program looks for its tools beside its own file, links resolved.
cp "$core" "$inst/quorvex-core"
ln -s "$migrate" "$inst/quorvex-migrate-db"
ln -s "$upgrade" "$inst/quorvex-upgrade-db-v2"
ln -s "$build/extensions/libdbpg.so" "$inst/extensions/libdbpg.so"
ln -s "$build/extensions/libauth.so" "$inst/extensions/libauth.so"

cat > "$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora" <<INI
[General]
InstallationFolder=$inst
[global]
restaddress=127.0.0.1
restport=$restport
address=127.0.0.1
port=$agentport
[internal]
data_directory=$inst/data
runtime_directory=$inst/run
nginxprefix=$inst/nginx/
nginxlibrarypath=$inst/nginx-lib
included_rest_config=$inst/none-*.conf
updateurl=http://127.0.0.1:$closedport/
[logger]
logfile=$corelog
loglevel=warning
INI
cat > "$inst/ignition.ini" <<INI
eula=true
[user]
name=admin
password=Ignition-Pass1
email=admin@example.org
INI
chmod 600 "$inst/ignition.ini"
# A local server: the core creates the cluster on its first start, and
# starts and stops it with itself.
printf '{"host":"127.0.0.1","port":%s,"user":"vrk_super","password":"%s","type":"local","instance_name":"bench1","postgres_first_setup":true,"upgrade_v2_status":true}' \
  "$pgport" "$password" | "$infotool" "$inst"


load_seconds=${VRK_BENCH_LOAD_SECONDS:-100}
idle_seconds=${VRK_BENCH_IDLE_SECONDS:-60}
if [ -n "${VRK_BENCH_SMOKE:-}" ] && [ "${VRK_BENCH_SMOKE}" != 0 ]; then load_seconds=5; idle_seconds=3; fi
apikey=0123456789abcdef0123456789abcdef0a1b

api_code() { curl -s -o /dev/null --max-time 5 -w '%{http_code}' -H "apikey: $apikey" "http://127.0.0.1:$restport$1" 2>/dev/null || true; }
schema_code() {
  curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://127.0.0.1:$restport/admin/schema" 2>/dev/null || true
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$corepid/status"; }

start_core() {
  : > "$work/core.out"
  (cd "$inst" && exec ./quorvex-core >>"$work/core.out" 2>&1) &
  corepid=$!
  local deadline=$(( $(date +%s) + 600 ))
  until [ "$(schema_code)" = 403 ]; do
    kill -0 "$corepid" 2>/dev/null || { echo "quorvex-core ended; its log:" >&2; tail -n 40 "$corelog" >&2; cat "$work/core.out" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "quorvex-core did not answer" >&2; tail -n 40 "$corelog" >&2; exit 1; }
    sleep 0.05
  done
}

stop_core() {
  kill -TERM "$corepid"
  local rc=0
  wait "$corepid" || rc=$?
  corepid=""
  [ "$rc" -eq 0 ] || { echo "quorvex-core exited with $rc" >&2; tail -n 40 "$corelog" >&2; exit 1; }
}

echo "first start: cluster creation, database migration and the administrator (not measured)"
start_core
# The cluster listens on its socket only, in its data folder.
export PGPASSWORD=$password
dbname=""
for _ in $(seq 1 600); do
  dbname=$(psql -h "$pgdata" -p "$pgport" -U vrk_super -d postgres -Atc \
    "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres', 'template0', 'template1') LIMIT 1" 2>/dev/null || true)
  if [ -n "$dbname" ] && [ "$(psql -h "$pgdata" -p "$pgport" -U vrk_super -d "$dbname" -Atc \
      "SELECT count(*) FROM setup.users WHERE name = 'admin'" 2>/dev/null || true)" = 1 ]; then
    break
  fi
  sleep 0.1
done
# No route hands out keys: the row is changed as an administrator would.
psql -q -h "$pgdata" -p "$pgport" -U vrk_super -d "$dbname" -c "UPDATE setup.users SET api_key = '$apikey' WHERE name = 'admin'"
for _ in $(seq 1 600); do [ "$(api_code /admin/config/zone)" = 200 ] && break; sleep 0.1; done
[ "$(api_code /admin/config/zone)" = 200 ] || { echo "the administrator's key is not served" >&2; exit 1; }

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
