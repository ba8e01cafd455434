#!/usr/bin/env bash
# Whole-program comparison: the core program's start and stop on an
# installation whose PostgreSQL cluster the core itself runs, against
# PostgreSQL's own start and stop of that same cluster.
#
#   bash bench/tools/core/startup.sh [build folder]
#
# Start-up: "pg_ctl start" until pg_isready answers, against quorvex-core from
# exec to its first answer through nginx on a route of the normal mode
# ("/admin/schema" without a key: 403). Shutdown: "pg_ctl stop -m fast"
# against SIGTERM to the core's exit (which includes stopping the cluster).
# Alternating rounds on one installation, migrated once beforehand; prints
# the medians side by side with their ratios, and where the core's time goes
# by the time stamps of its own log lines ("Starting module" among them).
#
# Needs the built quorvex-core, quorvex-postgres-info, quorvex-migrate-db,
# quorvex-upgrade-db-v2 and the dbpg and auth modules (a Release build for
# figures worth reading), nginx and curl. Everything runs on 127.0.0.1 ports
# found free; the cluster belongs to the unprivileged account "postgres" (or
# $VRK_PG_ACCOUNT) when run as root. All is removed afterwards.
# VRK_BENCH_ROUNDS sets the number of rounds; VRK_BENCH_KEEP_LOG names a
# file that receives the core's log before the folder goes.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$here/build}")
rounds=${VRK_BENCH_ROUNDS:-5}
bench_name=startup core_loglevel=info
# shellcheck source=installation.sh
source "$here/bench/tools/core/installation.sh"

now() { echo "$EPOCHREALTIME"; }
elapsed_ms() { python3 -c "print(round(($2 - $1) * 1000))"; }
# HTTP code of "/admin/schema", 000 while nothing answers.
schema_code() {
  curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://127.0.0.1:$restport/admin/schema" 2>/dev/null || true
}
cluster_running() { as_account "$bindir/pg_ctl" -D "$pgdata" status >/dev/null 2>&1; }

# Starts the core; returns once the normal mode answers, or fails after
# $1 seconds or when the core ends first.
start_core() {
  local limit=$1 deadline
  : > "$work/core.out"
  (cd "$inst" && exec ./quorvex-core >>"$work/core.out" 2>&1) &
  corepid=$!
  deadline=$(( $(date +%s) + limit ))
  while [ "$(schema_code)" != 403 ]; do
    if ! kill -0 "$corepid" 2>/dev/null; then
      echo "quorvex-core ended before answering; its log:" >&2
      tail -n 40 "$corelog" >&2; cat "$work/core.out" >&2
      return 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "quorvex-core did not answer within $limit s; its log:" >&2
      tail -n 40 "$corelog" >&2
      return 1
    fi
    sleep 0.01
  done
}

# SIGTERM; returns once the core has ended with exit code 0. A core that
# hangs is killed after two minutes, which fails the run.
stop_core() {
  local rc=0 watchdog
  kill -TERM "$corepid"
  (sleep 120 & trap 'kill $! 2>/dev/null; exit' TERM; wait $!; kill -KILL "$corepid" 2>/dev/null) &
  watchdog=$!
  wait "$corepid" || rc=$?
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  corepid=""
  if [ "$rc" -ne 0 ]; then
    echo "quorvex-core exited with $rc; its log:" >&2
    tail -n 40 "$corelog" >&2
    return 1
  fi
  if cluster_running; then
    echo "quorvex-core left its PostgreSQL server running" >&2
    return 1
  fi
}

echo "first start: cluster creation and database migration (not measured)"
start_core 600
grep -q "Starting migration database" "$corelog" || { echo "the first start did not migrate" >&2; exit 1; }
stop_core

figures="$work/figures"
: > "$figures"
record() { echo "$1 $(elapsed_ms "$2" "$3")" >> "$figures"; }

measure_pg() {
  local t0 t1 tries=0
  t0=$(now)
  as_account "$bindir/pg_ctl" -D "$pgdata" -W -l "$work/pgctl.log" start >/dev/null
  until "$bindir/pg_isready" -q -h "$pgdata" -p "$pgport"; do
    tries=$((tries + 1))
    [ "$tries" -lt 12000 ] || { echo "PostgreSQL did not get ready" >&2; cat "$work/pgctl.log" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(now)
  record pg_start "$t0" "$t1"
  t0=$(now)
  as_account "$bindir/pg_ctl" -D "$pgdata" -m fast stop >/dev/null
  t1=$(now)
  record pg_stop "$t0" "$t1"
}

measure_core() {
  local t0 t1 t2 t3 logstart
  logstart=$(stat -c %s "$corelog")
  t0=$(now)
  start_core 300
  t1=$(now)
  t2=$(now)
  stop_core
  t3=$(now)
  record core_start "$t0" "$t1"
  record core_stop "$t2" "$t3"
  tail -c +"$((logstart + 1))" "$corelog" > "$work/round.log"
  if grep -q "Starting migration database" "$work/round.log"; then
    echo "a measured start migrated the database" >&2; exit 1
  fi
  log_marks "$t0" "$t2" < "$work/round.log" >> "$figures"
}

# Times of the core's own log lines: those of the start from exec ($1),
# those of the stop from the signal ($2). The log's clock is this machine's.
log_marks() {
  python3 -c '
import datetime, re, sys
started, signalled = float(sys.argv[1]), float(sys.argv[2])
marks = [("start", "log_first", None), ("start", "log_pg_start", "Starting quorvex postgresql service"),
         ("start", "log_pg_started", "Starting postgres service successful"),
         ("start", "log_pg_ready", "Postgresql server is ready"), ("start", "log_module", "Starting module"),
         ("start", "log_rest_config", "REST config written"), ("stop", "log_signal", "Stop signal received"),
         ("stop", "log_pg_gone", "Unregister postgres service")]
seen = {}
for line in sys.stdin:
    m = re.search(r"(\d{4})[.-](\d\d)[.-](\d\d)[T ](\d\d:\d\d:\d\d\.\d{3})", line)
    if not m:
        continue
    t = datetime.datetime.fromisoformat("-".join(m.group(1, 2, 3)) + " " + m.group(4)).astimezone().timestamp()
    for side, key, text in marks:
        if key not in seen and (text is None or text in line) and (side == "start" or t >= signalled - 0.001):
            seen[key] = round((t - (started if side == "start" else signalled)) * 1000)
for side, key, text in marks:
    print(key, seen.get(key, "?"))
' "$1" "$2"
}

touch "$work/pgctl.log"
[ "$(id -u)" -eq 0 ] && chown "$account" "$work/pgctl.log"
cluster_running && { echo "the cluster is still running" >&2; exit 1; }
for ((i = 1; i <= rounds; i++)); do
  # The side that runs first alternates, so neither always finds the
  # other's file-system caches warm.
  if ((i % 2)); then measure_pg; measure_core; else measure_core; measure_pg; fi
  awk -v i="$i" '{ last[$1] = $2 } END {
    printf "round %d: pg_ctl start %5s ms, stop %5s ms | quorvex-core start %5s ms (\"Starting module\" at %s ms), stop %5s ms\n",
      i, last["pg_start"], last["pg_stop"], last["core_start"], last["log_module"], last["core_stop"] }' "$figures"
done

python3 - "$figures" "$rounds" <<'PY'
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    key, value = line.split()
    if value != "?":
        values.setdefault(key, []).append(int(value))
def med(key):
    return statistics.median(values[key]) if key in values else None
def ms(value):
    return "?" if value is None else f"{value:.0f} ms"
print(f"\nmedians of {sys.argv[2]} rounds (ratio: quorvex-core / PostgreSQL; goal: at most 2.00x)")
print(f"{'':10} {'quorvex-core':>14} {'PostgreSQL':>14} {'ratio':>8}")
for label, ours, theirs in (("start-up", "core_start", "pg_start"), ("shutdown", "core_stop", "pg_stop")):
    ratio = med(ours) / max(med(theirs), 1)
    verdict = "met" if ratio <= 2.0 else "missed"
    print(f"{label:10} {ms(med(ours)):>14} {ms(med(theirs)):>14} {ratio:>7.2f}x  goal {verdict}")
print("\nquorvex-core's log, medians from exec:")
for key, text in (("log_first", "first line"), ("log_pg_start", "PostgreSQL start asked"),
                  ("log_pg_started", "PostgreSQL started"), ("log_pg_ready", "PostgreSQL ready"),
                  ("log_module", "\"Starting module\" (normal mode)"), ("log_rest_config", "nginx configuration written"),
                  ("core_start", "first answer through nginx")):
    print(f"  {text:36} {ms(med(key)):>9}")
print("from the stop signal:")
for key, text in (("log_signal", "signal seen"), ("log_pg_gone", "PostgreSQL stopped"),
                  ("core_stop", "program ended")):
    print(f"  {text:36} {ms(med(key)):>9}")
PY
