#!/usr/bin/env bash
# The hold of scripts/start-core.sh on its installation, as root, against
# another account and against a second run.
#
# Anything at the hold's name that is no regular file of one name, of root,
# that no other account may open (a link, nobody's file, one of mode 0644,
# one with a second name) is refused by name before anything is made or
# copied, and left as it was: exit 1.
#
# The account nobody holds flock(1) on the installation folder and an open
# file description lock on it, and tries to lock the run's hold file, which
# it cannot open. None of it counts: `--stop` with nothing running says so and
# leaves no request, exit 0; root's start serves, and `--stop` ends it.
#
# Then, three times, the issue's race: a run held at its copy step, a second
# run of the same command, and `--stop` as soon as the second has reached
# its hold. The second stops at once with 1 while the first holds the
# installation, and once `--stop` says the start has stopped, nothing of the
# installation runs: neither run, no core.
#
#   bash tests/tools/core/start_core_hold_test.sh <build folder>
# Exits with 77 (skipped) when not run as root or without the account nobody.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
[ "$(id -u)" -eq 0 ] || test_skip "needs root"
other=nobody
id "$other" >/dev/null 2>&1 || test_skip "no account $other"
command -v runuser >/dev/null || test_skip "no runuser"
product_test_begin "${1:-}"
product_test_usual

start() { start_core_run "$1"; }
stop_command() {
  stoprc=0
  said=$(cd "$inst" && ./quorvex-core --stop 2>&1) || stoprc=$?
}

case="the installation laid out, stopped at the port"
start port
wait_line "^(test hook) held at port$"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
[ -f "$inst/start-core.lock" ] || fail "$case: no hold file"

# What stands at the hold's name | the refusal's words for it.
unfit=(
  "link|it is a symbolic link"
  "nobody's|it belongs to the account $other, not to this run's"
  "open to others|other accounts may open it (mode 0644)"
  "two names|it has 2 names"
)
hold="$inst/start-core.lock"
for row in "${unfit[@]}"; do
  IFS='|' read -r kind why <<<"$row"
  case="a hold file that is $kind"
  rm -f "$hold" "$work/hold-target" "$work/hold-second-name"
  install -m 600 /dev/null "$work/hold-target"
  case "$kind" in
    link) ln -s "$work/hold-target" "$hold" ;;
    "nobody's") install -m 600 -o "$other" /dev/null "$hold" ;;
    "open to others") install -m 644 /dev/null "$hold" ;;
    "two names") install -m 600 /dev/null "$hold" && ln "$hold" "$work/hold-second-name" ;;
  esac
  before=$(stat -c '%i %a %U %h %F' "$hold")
  copied=$(stat -c %Y "$inst/quorvex-core")
  # Held at copy should it take the file for its hold: it must not get there.
  start copy
  for _ in $(seq 1 600); do
    runs || break
    grep -q "(test hook)" "$out" && fail "$case: the run took it for its hold"
    sleep 0.1
  done
  wait_end
  [ "$rc" -eq 1 ] || fail "$case: start-core.sh ended with $rc"
  grep -q "^$hold is no hold of this script's: $why. Remove it; the next run makes it anew$" "$out" \
    || fail "$case: no refusal naming it"
  [ "$(stat -c '%i %a %U %h %F' "$hold")" = "$before" ] || fail "$case: it was changed"
  [ "$(stat -c %Y "$inst/quorvex-core")" = "$copied" ] || fail "$case: the programs were copied"
  [ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
  echo "$case: refused by name, left as it was"
done
rm -f "$hold" "$work/hold-target" "$work/hold-second-name"
# A fit one in its place, as a run makes it.
install -m 600 /dev/null "$hold"

# What another account can take on the installation, kept while root's
# runs go on.
cat >"$work/other.py" <<'PY'
import fcntl, os, struct, sys
inst = sys.argv[1]
folder = os.open(inst, os.O_RDONLY | os.O_DIRECTORY)
try:
    fcntl.fcntl(folder, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
    print("folder: locked", flush=True)
except OSError as error:
    print(f"folder: {error.strerror}", flush=True)
for flags, kind in ((os.O_RDWR, fcntl.F_WRLCK), (os.O_RDONLY, fcntl.F_RDLCK)):
    try:
        hold = os.open(os.path.join(inst, "start-core.lock"), flags | os.O_NONBLOCK)
        fcntl.fcntl(hold, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", kind, os.SEEK_SET, 0, 0, 0))
        print("hold: locked", flush=True)
        break
    except OSError as error:
        print(f"hold: {error.strerror}", flush=True)
print("ready", flush=True)
# Held until the test closes its end of standard input, or ends.
sys.stdin.read()
PY
chmod 644 "$work/other.py"
# Each ends once the test closes its gate, or ends itself.
exec {flock_gate}> >(exec runuser -u "$other" -- flock -x "$inst" cat >/dev/null {product_guard}>&-)
exec {other_gate}> >(exec runuser -u "$other" -- /usr/bin/python3 "$work/other.py" "$inst" \
  >"$work/other.out" 2>&1 {product_guard}>&-)
case="$other holds the folder"
for _ in $(seq 1 600); do
  grep -q "^ready$" "$work/other.out" && ! flock -n "$inst" true && break
  sleep 0.1
done
grep -q "^ready$" "$work/other.out" || fail "$case: its locks were not taken: $(cat "$work/other.out")"
flock -n "$inst" true && fail "$case: flock(1) does not hold $inst"
grep -q "^hold: locked$" "$work/other.out" && fail "$case: it could lock the hold: $(cat "$work/other.out")"
grep -q "^hold: Permission denied$" "$work/other.out" || fail "$case: it could open the hold: $(cat "$work/other.out")"
echo "$case: $(grep '^folder:' "$work/other.out"), flock(1) holds it, the hold cannot be opened"

case="--stop with nothing running while $other holds the folder"
stop_command
[ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $said"
grep -q "^No quorvex-core runs on this installation" <<<"$said" || fail "$case: --stop said: $said"
grep -q "Stopping\|has stopped" <<<"$said" && fail "$case: --stop took it for a run: $said"
[ ! -e "$inst/run/start-core.stop" ] || fail "$case: a stop request was left"
echo "$case: nothing runs, said at once"

case="root's start while $other holds the folder"
start ""
wait_line "Press Ctrl-C to stop it"
key_answers
stop_command
[ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $said"
grep -q "^quorvex-core (pid [0-9]*) has stopped$" <<<"$said" || fail "$case: --stop said: $said"
wait_end
[ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
[ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
flock -n "$inst" true && fail "$case: $other no longer holds the folder"
echo "$case: served, and stopped"
exec {flock_gate}>&- {other_gate}>&-

# Whether process $1 has the hold file open: a run that has reached its hold.
at_hold() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$inst/start-core.lock" ] && return 0
  done
  return 1
}
for try in 1 2 3; do
  case="a second run while the first is held at copy, then --stop (try $try)"
  start copy
  wait_line "^(test hook) held at copy$"
  first=$pid first_start=$pid_start first_out="$work/first.$try.out"
  VRK_START_CORE_TEST_HOLD=copy setsid env --default-signal=INT \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" >"$work/second.out" 2>&1 {product_guard}>&- &
  second=$!
  second_start=$(process_start_time "$second")
  # As soon as it has reached the hold or ended: when a run that waited
  # for the hold would still be waiting.
  for _ in $(seq 1 6000); do
    process_runs "$second" "$second_start" || break
    at_hold "$second" && break
    sleep 0.01
  done
  stop_command
  cp "$out" "$first_out"
  [ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $said; the second run: $(cat "$work/second.out")"
  grep -q "^The start of quorvex-core has stopped$" <<<"$said" || fail "$case: --stop said: $said"
  # Once it says so, nothing of the installation runs.
  process_runs "$first" "$first_start" && fail "$case: the first run still runs"
  process_runs "$second" "$second_start" && fail "$case: the second run still runs: $(cat "$work/second.out")"
  [ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
  second_rc=0
  wait "$second" || second_rc=$?
  [ "$second_rc" -eq 1 ] || fail "$case: the second run ended with $second_rc: $(cat "$work/second.out")"
  grep -q "^another start-core.sh runs on $inst; stop it first$" "$work/second.out" \
    || fail "$case: the second run said: $(cat "$work/second.out")"
  grep -q "(test hook)" "$work/second.out" && fail "$case: the second run went on: $(cat "$work/second.out")"
  wait_end
  [ "$rc" -eq 0 ] || fail "$case: the first run ended with $rc"
  grep -q "^stopped by ./quorvex-core --stop before quorvex-core was started, while copying the programs; nothing runs$" \
    "$out" \
    || fail "$case: the first run did not stop at its step"
  [ ! -e "$inst/run/start-core.stop" ] || fail "$case: a stop request was left"
  echo "$case: the second stopped at once, --stop left nothing running"
done
echo "PASSED after ${SECONDS} s"
