#!/usr/bin/env bash
# `./quorvex-core --stop` on a start of scripts/start-core.sh under way,
# before the start has a core: on the file system of the test's folder, or
# with "btrfs" on a btrfs file system of a loop image, whose lock table names
# another device than stat(2) gives. Held at its first step (the folder
# checks) and at its copy step, the start is asked through its request:
# --stop says so and that the start has stopped, and the start ends with 0
# and the line of its step. A hold whose taker has ended, held through a
# descriptor a shell keeps, counts as a run's. From the run's first moments
# on, unheld, --stop said again and again finds the run and stops it. A
# request left for an earlier run is removed without a stop. A core's lock
# held while the file names a process that has ended stops the run with the
# holder seen holding it now, never that pid: a program that is no core, named
# as --stop names it, or a quorvex-core; so too when the process that took
# it has ended and its child holds it, and the core's own start names the
# same holder; a lock that no process holds (its descriptor in flight in a
# socket) is said so by all three in the same words. No server is started:
# every run here ends before the core.
#
#   bash tests/tools/core/start_core_stop_test.sh <build folder> [btrfs]
# With btrfs: exits with 77 (skipped) where no loop device can be had.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
fs=${2:-}
if [ "$fs" = btrfs ]; then
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/loop-control ] || ! losetup -f >/dev/null 2>&1; then
    test_skip "no loop device to be had"
  fi
  # In a mount namespace of its own, where it can have one: the mount goes
  # with the test however the test ends.
  if [ -z "${VRK_TEST_MOUNT_NS:-}" ] && unshare -m --propagation private true 2>/dev/null; then
    VRK_TEST_MOUNT_NS=1 exec unshare -m --propagation private bash "$0" "$@"
  fi
fi
product_test_begin "${1:-}"
out="$work/start-core.out"
mnt=""
cleanup() {
  kill -TERM %% 2>/dev/null || true
  product_folder_wait "$work" 10 || true
  if [ -n "$mnt" ]; then umount "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
  product_test_end "$work" 30
}
trap 'test_exit $? cleanup' EXIT
fail() { product_test_fail "$inst" "$@"; }

base=$work
if [ "$fs" = btrfs ]; then
  truncate -s 512M "$work/btrfs.img"
  mkfs.btrfs -q "$work/btrfs.img" >/dev/null 2>&1 || fail "mkfs.btrfs failed (bash scripts/install-deps.sh installs btrfs-progs)"
  mkdir "$work/mnt"
  mount -o loop "$work/btrfs.img" "$work/mnt" || fail "cannot mount the btrfs image"
  mnt="$work/mnt"
  chmod 755 "$mnt"
  base=$mnt
  [ "$(stat -f -c %T "$base")" = btrfs ] || fail "$base is no btrfs file system"
fi
inst="$base/demo-core"

start() { start_core_run "$1"; }
# The run ended with 0 and the line $1 (a pattern), and left nothing.
check_stopped() {
  [ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
  grep -Eq "^($1)$" "$out" || fail "$case: no line saying where it stopped ($1)"
  grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
  grep -q "^== Starting quorvex-core" "$out" && fail "$case: the core was started"
  [ ! -e "$inst/run/start-core.stop" ] || fail "$case: a stop request was left"
  [ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
  echo "$case: stopped"
}
stop_command() {
  stoprc=0
  said=$(cd "$inst" && ./quorvex-core --stop 2>&1) || stoprc=$?
}
# The line of a run stopped before its core was started: at step $1, by $2
# (a signal when not given).
before_start() { echo "stopped by ${2:-a signal} before quorvex-core was started, while $1; nothing runs"; }

# The installation with its programs: a run stopped once it chooses the port.
case="the first run, stopped at the port"
start port
wait_line "^(test hook) held at port$"
kill -TERM %%
wait_end
check_stopped "$(before_start "choosing the REST port")"

# step | what the line calls it
held=("locked|taking its hold on the installation" "folders|checking the folders" "copy|copying the programs")
for row in "${held[@]}"; do
  IFS='|' read -r step words <<<"$row"
  case="--stop while held at $step${fs:+ on $fs}"
  start "$step"
  wait_line "^(test hook) held at $step$"
  stop_command
  [ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $said"
  grep -q "^Stopping the start of quorvex-core under way on this installation ($inst/start-core.lock is locked" \
    <<<"$said" \
    || fail "$case: --stop did not find the start: $said"
  grep -q "^The start of quorvex-core has stopped$" <<<"$said" || fail "$case: --stop said: $said"
  wait_end
  check_stopped "$(before_start "$words" "\./quorvex-core --stop")"
done

# The hold taken through a descriptor this shell keeps, by a process that
# has ended since: the lock stays with the descriptor, and --stop asks the
# lock itself.
case="--stop on a hold a shell keeps, locked by a process that has ended${fs:+ on $fs}"
exec {held}<>"$inst/start-core.lock"
"$py" -c 'import fcntl, os, struct, sys
fcntl.fcntl(int(sys.argv[1]), fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))' "$held" \
  || fail "$case: cannot lock $inst/start-core.lock"
(cd "$inst" && exec ./quorvex-core --stop) >"$work/stop.out" 2>&1 {held}<&- &
for _ in $(seq 1 1000); do
  [ -e "$inst/run/start-core.stop" ] && break
  grep -q "^No quorvex-core runs" "$work/stop.out" && break
  sleep 0.01
done
[ -e "$inst/run/start-core.stop" ] || fail "$case: --stop did not see the lock: $(cat "$work/stop.out")"
# Taken as a run takes it, and the hold let go.
rm "$inst/run/start-core.stop"
exec {held}<&-
stoprc=0
wait $! || stoprc=$?
[ "$stoprc" -eq 0 ] && grep -q "^The start of quorvex-core has stopped$" "$work/stop.out" \
  || fail "$case: --stop ended with $stoprc: $(cat "$work/stop.out")"
echo "$case: asked and waited for"

# Unheld, from the moment it is started: --stop finds nothing until the run
# has taken its hold, then the run.
case="--stop from the run's first moments${fs:+ on $fs}"
start ""
found=""
for _ in $(seq 1 600); do
  stop_command
  [ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $said"
  if ! grep -q "^No quorvex-core runs on this installation" <<<"$said"; then found=1; break; fi
  runs || break
done
[ -n "$found" ] || fail "$case: --stop never found the run: $said"
grep -q "has stopped$" <<<"$said" || fail "$case: --stop said: $said"
wait_end
grep -q "Press Ctrl-C to stop it" "$out" && fail "$case: the run served"
[ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
grep -Eq "^(stopped by (a signal|\./quorvex-core --stop) .*|quorvex-core stopped with exit code 0)$" "$out" \
  || fail "$case: no line saying where it stopped"
grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
[ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
echo "$case: stopped"

# The core's lock names a process that has ended, and something else holds
# it: held by process $1, the run refuses with its line ($2) and, when $3 is
# given, --stop names the holder as the run does (a pattern).
stale_lock() {
  start ""
  wait_end
  [ "$rc" -eq 1 ] || fail "$case: start-core.sh ended with $rc"
  grep -qxF -- "$2" "$out" || fail "$case: the run did not name the holder, $1"
  grep -qE "(pid|process) $ended\b" "$out" && fail "$case: the run named the pid in the file, $ended"
  grep -q "^== Starting" "$out" && fail "$case: the core was started"
  if [ -n "${3:-}" ]; then
    stop_command
    grep -q "^$3" <<<"$said" || fail "$case: --stop said: $said"
  fi
  echo "$case: the holder named, $1"
}
true &
ended=$!
wait "$ended"
lock="$inst/run/quorvex-core.lock"
printf '%s\n' "$ended" >"$lock"
chmod 600 "$lock"
mkdir -p "$work/bin"
cp "$(command -v flock)" "$work/bin/quorvex-core"
for holder in "$(command -v flock)" "$work/bin/quorvex-core"; do
  case="the core's lock naming an ended process, held by $(basename "$holder")"
  exec {gate}> >(exec "$holder" -x "$lock" cat >/dev/null {product_guard}>&-)
  locker=$!
  for _ in $(seq 1 300); do ! flock -n "$lock" true && break; sleep 0.1; done
  flock -n "$lock" true && fail "$case: $holder does not hold the lock"
  if [ "$holder" = "$work/bin/quorvex-core" ]; then
    # By its name a core, as quorvex-core takes it; --stop would stop it.
    stale_lock "$locker" "quorvex-core already runs on $inst (pid $locker); stop it first: cd $inst && ./quorvex-core --stop"
  else
    stale_lock "$locker" \
      "No quorvex-core runs on $inst, but $lock is locked by process $locker (flock), which is not a quorvex-core run by this account, so quorvex-core could not take it: end that process, then start again" \
      "No quorvex-core runs on this installation: $lock is locked by process $locker, which is not a quorvex-core"
  fi
  exec {gate}>&-
  for _ in $(seq 1 300); do flock -n "$lock" true && break; sleep 0.1; done
done

# The core's lock taken by a process that has ended since (waited for
# here), held by the child it handed its descriptor to: the lock table names
# the taker, and the run, the core's own start and --stop name the child,
# which holds the lock now. Then a lock whose descriptor is only in flight
# in a socket, its taker alive without it: nobody holds it, and all three
# say in the same words that the kernel names no live holder.
# The core started in the installation: its exit code in corerc, what it
# printed in coresaid.
core_start() {
  corerc=0
  coresaid=$(cd "$inst" && ./quorvex-core 2>&1) || corerc=$?
}
# The holder, $1 (started at $2), proven alive after the looks.
still_holds() {
  process_runs "$1" "$2" || fail "$case: process $1, which held the lock, has ended (a harness failure)"
  flock -n "$lock" true && fail "$case: nothing holds the lock any more (a harness failure)"
  return 0
}
mkfifo "$work/gate"
cp "$(command -v cat)" "$work/bin/quorvex-core"
for child in "$(command -v cat)" "$work/bin/quorvex-core"; do
  case="the core's lock taken by a process that has ended, held by its child $(basename "$child")"
  exec {gate}<>"$work/gate"
  # The taker: locks, hands the descriptor to its child, and ends.
  "$py" -c 'import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOFOLLOW)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.set_inheritable(fd, True)
child = os.fork()
if child == 0:
    os.execv(sys.argv[2], [sys.argv[2]])
print(child)' "$lock" "$child" <"$work/gate" >"$work/child" {product_guard}>&- {gate}>&- \
    || fail "$case: the taker could not lock $lock (a harness failure)"
  holder=$(cat "$work/child")
  holder_start=$(process_start_time "$holder")
  grep -q "^[0-9]*: FLOCK .* $holder " /proc/locks && fail "$case: the lock table names the child, not the taker"
  if [ "$child" = "$work/bin/quorvex-core" ]; then
    # By its name a core, as quorvex-core takes it; --stop would stop it.
    stale_lock "$holder" "quorvex-core already runs on $inst (pid $holder); stop it first: cd $inst && ./quorvex-core --stop"
    core_start
    [ "$corerc" -eq 3 ] || fail "$case: the core's start ended with $corerc: $coresaid"
    grep -qF "ERROR: Another quorvex-core (pid $holder) runs on this installation and holds $lock;" <<<"$coresaid" \
      || fail "$case: the core's start said: $coresaid"
  else
    stale_lock "$holder" \
      "No quorvex-core runs on $inst, but $lock is locked by process $holder (cat), which is not a quorvex-core run by this account, so quorvex-core could not take it: end that process, then start again" \
      "No quorvex-core runs on this installation: $lock is locked by process $holder, which is not a quorvex-core run by this account; nothing was signalled"
    core_start
    [ "$corerc" -eq 1 ] || fail "$case: the core's start ended with $corerc: $coresaid"
    [ "$coresaid" = "ERROR: Cannot lock the installation: Can't lock $lock: it is locked by process $holder, which is not a quorvex-core run by user 0" ] \
      || fail "$case: the core's start said: $coresaid"
  fi
  still_holds "$holder" "$holder_start"
  exec {gate}>&-
  for _ in $(seq 1 300); do flock -n "$lock" true && break; sleep 0.1; done
done

case="the core's lock whose descriptor is only in flight, its taker alive"
exec {gate}<>"$work/gate"
"$py" -c 'import array, fcntl, os, socket, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOFOLLOW)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
mine, theirs = socket.socketpair()
mine.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
os.close(fd)
open(sys.argv[2], "w").write("sent\n")
sys.stdin.read()' "$lock" "$work/sent" <"$work/gate" {product_guard}>&- {gate}>&- &
taker=$!
taker_start=$(process_start_time "$taker")
for _ in $(seq 1 600); do [ -s "$work/sent" ] && break; sleep 0.1; done
[ -s "$work/sent" ] || fail "$case: the taker did not send its descriptor (a harness failure)"
words="the kernel names no live holder of it (the lock table names process $taker, which has ended or holds it no more, and no process seen holds it now)"
stale_lock "$taker" "$lock is locked, and $words; nothing was started: find what holds it, end it, then start again" \
  "No quorvex-core runs on this installation: $lock: $words; nothing was signalled"
core_start
[ "$corerc" -eq 1 ] || fail "$case: the core's start ended with $corerc: $coresaid"
[ "$coresaid" = "ERROR: Cannot lock the installation: Can't lock $lock: it is locked, and $words" ] \
  || fail "$case: the core's start said: $coresaid"
still_holds "$taker" "$taker_start"
exec {gate}>&-
wait "$taker" || true
for _ in $(seq 1 300); do flock -n "$lock" true && break; sleep 0.1; done
flock -n "$lock" true || fail "$case: the lock is still held once the taker has ended"

# A request --stop left for a run that has ended is no stop of the next.
case="a request left for an earlier run"
touch -d '1 hour ago' "$inst/run/start-core.stop"
start port
wait_line "^(test hook) held at port$"
[ ! -e "$inst/run/start-core.stop" ] || fail "$case: the old request was left in place"
kill -TERM %%
wait_end
check_stopped "$(before_start "choosing the REST port")"
echo "PASSED after ${SECONDS} s"
