#!/usr/bin/env bash
# scripts/stop-relay.py told to stop again and again while its child ends
# on its own: the relay's exit status is still the child's, and the core's
# relay leaves it in its status file too. The script's front says a stop
# again every half second, so the core's relay meets stops as it ends; one
# that ended on such a signal would be taken for a core that the signal
# ended. A stop that cuts bash's wait short as the relay ends loses that
# end, and the run reads the status file instead.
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
    rm -f "$work/ready" "$work/go" "$work/sending" "$work/status"
    case "$mode" in
      core) "$py" "$here/scripts/stop-relay.py" core "$work/console" "$work/status" bash "$work/child.sh" "$work" & ;;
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
    if [ "$mode" = core ]; then
      [ "$(cat "$work/status" 2>/dev/null)" = 7 ] || fail "core, $signo, round $i: the status file says '$(cat "$work/status" 2>/dev/null)'"
      [ ! -e "$work/status.new" ] || fail "core, $signo, round $i: the status was left aside"
    else
      [ ! -e "$work/status" ] || fail "run, round $i: the script's front left a status file"
    fi
  done
  echo "$mode, $signo said again: the child's status every time"
done

# A child that cannot start, and a stop that comes before the child is
# started (the test hook holds the relay there): the status file says what
# the exit status says.
rm -f "$work/status"
rc=0
"$py" "$here/scripts/stop-relay.py" core "$work/console" "$work/status" "$work/no-such-program" 2>/dev/null || rc=$?
[ "$rc" -eq 127 ] && [ "$(cat "$work/status")" = 127 ] || fail "a child that cannot start: exit $rc, status file '$(cat "$work/status" 2>/dev/null)'"
rm -f "$work/status"
VRK_START_CORE_TEST_HOLD=launch "$py" "$here/scripts/stop-relay.py" core "$work/console" "$work/status" true >"$work/held" &
relay=$!
for ((t = 0; t < 1000; t++)); do grep -qs "held at launch" "$work/held" && break; sleep 0.01; done
kill -TERM "$relay"
rc=0
wait "$relay" || rc=$?
[ "$rc" -eq 143 ] && [ "$(cat "$work/status")" = 143 ] || fail "a stop before the start: exit $rc, status file '$(cat "$work/status" 2>/dev/null)'"
echo "the status file says how the relay ended"
