#!/usr/bin/env bash
# scripts/stop-relay.py told to stop again and again while its child ends
# on its own: the relay's exit status is still the child's. The script's
# front says a stop again every half second, so the core's relay meets
# stops as it ends; one that ended on such a signal would be taken for a
# core that the signal ended.
#
#   bash tests/tools/core/stop_relay_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
wait_file() {
  local t
  for ((t = 0; t < 1000; t++)); do [ -e "$1" ] && return 0; sleep 0.01; done
  return 1
}

# The child takes no stop: it says it is ready, waits to be let go, then
# ends with 7.
cat >"$work/child.sh" <<'SH'
trap '' TERM INT
: >"$1/ready"
while [ ! -e "$1/go" ]; do sleep 0.01; done
exit 7
SH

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

# mode | the stop
rows=("core|SIGTERM" "core|SIGINT" "run|SIGTERM")
for row in "${rows[@]}"; do
  IFS='|' read -r mode signo <<<"$row"
  for ((i = 0; i < 20; i++)); do
    rm -f "$work/ready" "$work/go" "$work/sending"
    case "$mode" in
      core) "$py" "$here/scripts/stop-relay.py" core "$work/console" bash "$work/child.sh" "$work" & ;;
      run) "$py" "$here/scripts/stop-relay.py" run "$work/child.sh" "$work" >/dev/null & ;;
    esac
    relay=$!
    wait_file "$work/ready" || fail "$mode: the child did not start"
    "$py" "$work/stops.py" "$relay" "$signo" "$work/sending" &
    stops=$!
    wait_file "$work/sending" || fail "the stops did not begin"
    # Let go while the stops come: the relay ends among them.
    : >"$work/go"
    rc=0
    wait "$relay" || rc=$?
    wait "$stops" || true
    [ "$rc" -eq 7 ] || fail "$mode, $signo said again, round $i: the relay ended with $rc, its child with 7"
  done
  echo "$mode, $signo said again: the child's status every time"
done
