#!/usr/bin/env bash
# scripts/stop-relay.py told to stop again and again while its child ends
# on its own: the relay's exit status is still the child's, and the core's
# relay leaves it in its status file too. The script's front says a stop
# again every half second, so the core's relay meets stops as it ends; one
# that ended on such a signal would be taken for a core that the signal
# ended. A stop that cuts bash's wait short as the relay ends loses that
# end, and the run reads the status file instead. A terminal's hangup and
# Ctrl-\ are stops like the others.
#
# The script's front takes the stop request that `./quorvex-core --stop`
# leaves where the run told it: one made while the run goes is a stop, one
# left before the front started is removed without one.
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
rows=("core|SIGTERM" "core|SIGINT" "core|SIGHUP" "run|SIGTERM" "run|SIGQUIT")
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

# The run tells its front where its request lies, then waits for a stop.
cat >"$work/asked.sh" <<'SH'
trap 'echo stopped >"$1/asked"; exit 0' TERM
echo "$1/request" >&"$VRK_START_CORE_FRONT_FD"
exec {VRK_START_CORE_FRONT_FD}>&-
: >"$1/told"
for ((i = 0; i < 600; i++)); do sleep 0.1; done
exit 9
SH
rm -f "$work/told" "$work/asked"
# Left by a --stop whose run had ended.
touch -d '1 hour ago' "$work/request"
"$py" "$here/scripts/stop-relay.py" run "$work/asked.sh" "$work" >/dev/null &
front=$!
wait_file "$work/told" || fail "the run did not tell its front"
for ((t = 0; t < 1000; t++)); do [ -e "$work/request" ] || break; sleep 0.01; done
[ ! -e "$work/request" ] || fail "an old request was left in place"
# A stop would have come with the removal, and the run's trap within a
# tenth of a second.
sleep 1
[ ! -e "$work/asked" ] || fail "an old request stopped the run"
: >"$work/request"
rc=0
wait "$front" || rc=$?
[ "$rc" -eq 0 ] && [ "$(cat "$work/asked" 2>/dev/null)" = stopped ] || fail "a request did not stop the run: exit $rc"
[ ! -e "$work/request" ] || fail "the request was not taken"
echo "the front takes a request made while the run goes, and only that"

# The run traps every stop, and bash 5.2 runs a trap that a stop left
# pending inside a command substitution's shell as it reads the command:
# the read is cut short and the substitution ends with 2, which ended runs
# with "unexpected EOF while looking for matching `)'". From the trap on, the
# run reads what commands print through files (capture) only.
found=$(awk '/^run\(\) \{/ { on = 1 } on && !/^[[:space:]]*#/ && (/\$\([^(]/ || /`/) { print FILENAME ":" FNR ": " $0 }' \
  "$here/scripts/start-core.sh")
[ -z "$found" ] || fail "command substitutions in the run: $found"
echo "the run reads no command substitution"
