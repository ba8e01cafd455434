#!/usr/bin/env bash
# scripts/start-core.sh as the holder of its core, with a stand-in core
# from a build of stand-ins: told to stop again and again (SIGTERM, SIGINT,
# a terminal's hangup, Ctrl-\) while its core, which takes no stop, ends on
# its own, the run still ends with the core's exit code and says so: no
# signal that comes as it ends makes it end as if the signal had ended it.
# A core that cannot be started ends the run with 127.
#
#   bash tests/tools/core/start_core_handover_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=$(mktemp -d)
chmod 755 "$work"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then kill -KILL "$run_pid" 2>/dev/null || true; fi
  touch "$work/go"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  cat "$work/out" >&2 2>/dev/null || true
  exit 1
}
wait_file() {
  local t
  for ((t = 0; t < 3000; t++)); do [ -e "$1" ] && return 0; sleep 0.01; done
  return 1
}

# The build: stand-ins where the run takes its programs from. The core says
# it runs, takes no stop, and ends with 7 once let go.
build="$work/build"
mkdir -p "$build/src/tools/core" "$build/src/tools/postgres_info" "$build/src/tools/migrate_db" \
  "$build/src/tools/upgrade_db_v2" "$build/extensions"
cat >"$build/src/tools/core/quorvex-core" <<'SH'
#!/bin/bash
trap '' TERM INT HUP QUIT
: >"$FAKE_DIR/ready"
while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.01; done
exit 7
SH
cat >"$build/src/tools/postgres_info/quorvex-postgres-info" <<'SH'
#!/bin/sh
cat >"$1/quorvex_postgres.dat" && echo key >"$1/quorvex_postgres.cat"
SH
for f in migrate_db/quorvex-migrate-db upgrade_db_v2/quorvex-upgrade-db-v2; do
  printf '#!/bin/sh\nexit 0\n' >"$build/src/tools/$f"
done
: >"$build/extensions/libdbpg.so"
: >"$build/extensions/libauth.so"
chmod 755 "$build"/src/tools/*/* "$build"/extensions/*

# Sends the signal to one process through a pidfd until it has ended, so
# that no other process gets it once the pid is free again.
cat >"$work/stops.py" <<'PY'
import os, signal, sys, time
fd = os.pidfd_open(int(sys.argv[1]))
signo = getattr(signal, sys.argv[2])
open(sys.argv[3], "w").close()
try:
    while True:
        signal.pidfd_send_signal(fd, signo)
        time.sleep(0.0005)
except ProcessLookupError:
    pass
PY

start() {
  rm -f "$work/ready" "$work/go" "$work/sending"
  FAKE_DIR=$work bash "$here/scripts/start-core.sh" --build "$build" --dir "$work/inst" >"$work/out" 2>&1 &
  run_pid=$!
}

for signo in SIGTERM SIGINT SIGHUP SIGQUIT; do
  for ((i = 0; i < 3; i++)); do
    start
    wait_file "$work/ready" || fail "$signo, round $i: the core did not start"
    "$py" "$work/stops.py" "$run_pid" "$signo" "$work/sending" &
    stops=$!
    wait_file "$work/sending" || fail "the stops did not begin"
    # Let go while the stops come: the core ends among them.
    : >"$work/go"
    rc=0
    wait "$run_pid" || rc=$?
    run_pid=""
    wait "$stops" || true
    [ "$rc" -eq 7 ] || fail "$signo said again, round $i: the run ended with $rc, its core with 7"
    grep -q "^quorvex-core stopped with exit code 7$" "$work/out" || fail "$signo, round $i: the core's end was not said"
    grep -q "Traceback" "$work/out" && fail "$signo, round $i: a traceback was printed"
  done
  echo "$signo said again as the core ends: the core's exit code every time"
done

# The build's core cannot be run.
chmod 644 "$build/src/tools/core/quorvex-core"
start
rc=0
wait "$run_pid" || rc=$?
run_pid=""
[ "$rc" -eq 127 ] || fail "a core that cannot be started: the run ended with $rc"
grep -q "^cannot start quorvex-core: " "$work/out" || fail "a core that cannot be started: not said"
grep -q "^quorvex-core stopped with exit code 127$" "$work/out" || fail "a core that cannot be started: no exit code line"
echo "a core that cannot be started: 127"
echo PASSED
