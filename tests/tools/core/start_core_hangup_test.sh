#!/usr/bin/env bash
# A hang-up (SIGHUP) to scripts/start-core.sh and its core while they
# serve, the run started as from a terminal and as under nohup. Each is
# stopped first (SIGSTOP), so that what the kernel does with the SIGHUP
# shows without a race: a signal its process ignores is dropped as it is
# sent, one it takes waits, pending, until SIGCONT. From a terminal the run
# takes it, and then stops its core and ends with 0. Under nohup neither the
# run nor its core takes it (the core was started with it ignored too, and
# keeps it so): both serve on, and SIGTERM stops them as before.
#
#   bash tests/tools/core/start_core_hangup_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
product_test_begin "${1:-}"
product_test_usual

# Whether process $1 has SIGHUP pending for the whole process.
hangup_pending() {
  local mask
  mask=$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [ -n "$mask" ] || fail "$case: the pending signals of process $1 cannot be read (a harness failure)"
  (( 16#$mask & 1 ))
}
# Sends SIGHUP to process $1 (started at $2) while it is stopped; sets
# pending to 1 when it waits for it then, 0 when it was dropped.
hang_up_stopped() {
  local stat
  kill -STOP "$1"
  # Stopped once its state says so: a SIGHUP sent before would be taken on
  # the way, before the SIGSTOP.
  for _ in $(seq 1 600); do
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || break
    stat=${stat##*) }
    [ "${stat%% *}" = T ] && break
    sleep 0.1
  done
  [ "${stat%% *}" = T ] || fail "$case: process $1 did not stop within 60 s (a harness failure)"
  kill -HUP "$1"
  pending=0
  if hangup_pending "$1"; then pending=1; fi
  process_runs "$1" "$2" || fail "$case: process $1 ended while stopped (a harness failure)"
  kill -CONT "$1"
}

# name | the command the run is started through
rows=(
  "started from a terminal|env --default-signal=HUP"
  "started under nohup|nohup"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case through <<<"$row"
  : >"$out"
  # shellcheck disable=SC2086 # the command and its options
  setsid $through env --default-signal=INT \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
  wait_line "Press Ctrl-C to stop it"
  core=$(sed -n 's/^quorvex-core runs (pid \([0-9]*\),.*/\1/p' "$out")
  [ -n "$core" ] || fail "$case: no pid of the core in the banner"
  core_start=$(process_start_time "$core")

  hang_up_stopped "$pid" "$pid_start"
  if [ "$through" != nohup ]; then
    [ "$pending" = 1 ] || fail "$case: the run dropped the SIGHUP"
    wait_end
    [ "$rc" -eq 0 ] || fail "$case: the hang-up ended the run with $rc"
    grep -q "^quorvex-core stopped with exit code 0$" "$out" || fail "$case: the core's stop was not said"
    process_runs "$core" "$core_start" && fail "$case: the core runs on after the run"
    echo "$case: the hang-up stopped the run and its core"
  else
    [ "$pending" = 0 ] || fail "$case: the run took the SIGHUP, which it was started with ignored"
    hang_up_stopped "$core" "$core_start"
    [ "$pending" = 0 ] || fail "$case: the core took the SIGHUP, which the run was started with ignored"
    runs || fail "$case: the run ended after the hang-up"
    key_answers
    process_runs "$core" "$core_start" || fail "$case: the core ended after the hang-up"
    kill -TERM %%
    wait_end
    [ "$rc" -eq 0 ] || fail "$case: SIGTERM ended the run with $rc"
    grep -q "^quorvex-core stopped with exit code 0$" "$out" || fail "$case: the core's stop was not said"
    echo "$case: the hang-up stopped neither; SIGTERM did"
  fi
  [ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
done
echo "PASSED after ${SECONDS} s"
