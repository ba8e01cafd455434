#!/usr/bin/env bash
# Runs of scripts/start-core.sh killed whole, as a power cut kills them (the
# run, its core, nginx and the cluster, all at once), with TMPDIR a folder
# of the test's own: while it copies the programs, while pg_ctl starts the
# cluster on the core's first start (a stand-in pg_ctl in the
# installation's postgres/bin holds there, so the kill meets it), and while
# the core serves. After each, TMPDIR holds nothing, and the next run
# removes what the killed one left in the installation: pg_ctl's output
# folder, and the scratch earlier versions of the run kept in the run-time
# folder and beside the settings. The last run serves and stops with 0.
#
# Then the run's own process killed alone (SIGKILL, as a supervisor's
# `timeout -s KILL` or an operator's kill of the pid gives it), its core
# left behind in a session of its own: while the core serves, as the core
# is started, and while the core's first start on a new installation has
# its cluster up. Each time the core takes it as a stop: within a bound
# nothing of the installation runs and the cluster was shut down cleanly.
#
#   bash tests/tools/core/start_core_killed_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
product_test_usual
tmp="$work/tmp"
mkdir "$tmp"

leftovers() { product_folder_processes "$inst"; }
# The logs shown are those of the installation $logs, $inst unless set.
fail() { product_test_fail "${logs:-$inst}" "$@"; }

# In a session of its own; held at step $1 ("" for none), on the
# installation $2 (default $inst).
start() { TMPDIR=$tmp start_core_run "$@"; }
# Every process of the run's session and of the installation at once, and
# again what one of them started meanwhile: each held first, so that none
# sees another end before its own SIGKILL (kill(1) signals one after the
# other).
kill_whole() {
  local pids i
  for ((i = 0; i < 50; i++)); do
    pids=$( { session_processes "$session"; leftovers; } | cut -d' ' -f1 | sort -u | tr '\n' ' ')
    [ -n "${pids// /}" ] || break
    kill -STOP $pids 2>/dev/null || true
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  [ -z "$(session_processes "$session")$(leftovers)" ] || fail "$case: still running after the kill"
  wait_end
  [ "$rc" -eq 137 ] || fail "$case: the run ended with $rc, not on SIGKILL"
  [ -z "$(ls -A "$tmp")" ] || fail "$case: left in TMPDIR: $(ls -A "$tmp")"
  echo "$case: nothing in TMPDIR"
}
pgctl_folders() { find "$inst/data" -maxdepth 1 -name 'quorvex-pgctl-*'; }

case="killed while it copies the programs"
start copy
wait_line "^(test hook) held at copy$"
kill_whole

case="killed while pg_ctl starts the cluster"
mkdir -p "$inst/postgres/bin"
cat >"$inst/postgres/bin/pg_ctl" <<SH
#!/bin/sh
if [ "\$1" = start ]; then
  while :; do sleep 1; done
fi
exec "$(pg_config --bindir)/pg_ctl" "\$@"
SH
chmod 755 "$inst/postgres" "$inst/postgres/bin" "$inst/postgres/bin/pg_ctl"
start ""
deadline=$(( $(date +%s) + 600 ))
until leftovers | grep -q "postgres/bin/pg_ctl start"; do
  runs || fail "$case: start-core.sh ended before pg_ctl started the cluster"
  [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before pg_ctl started the cluster"
  sleep 0.1
done
[ -n "$(pgctl_folders)" ] || fail "$case: pg_ctl's output is not in the data folder"
kill_whole
rm -r "$inst/postgres"

case="killed while the core serves"
start ""
wait_line "Press Ctrl-C to stop it"
[ -z "$(pgctl_folders)" ] || fail "$case: the start left pg_ctl's output folder: $(pgctl_folders)"
kill_whole

case="the next run"
# Another account listens on the cluster's TCP port from here on, asking
# every client for its password in clear text: after the power cut above,
# nothing of the next run (the core, its schema check, the run's psql)
# sends it there. Out of bash's table of jobs, where %% is the run's.
pg_port=$(sed -n 's/^pg_port=//p' "$inst/demo-credentials")
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$build/tests/support/pg_password_catcher" "$pg_port" >"$work/catcher.out" 2>&1 &
catcher=$!
disown "$catcher"
for ((i = 0; i < 300; i++)); do grep -q '^listening$' "$work/catcher.out" && break; sleep 0.1; done
grep -q '^listening$' "$work/catcher.out" \
  || fail "$case: the other account's listener does not listen: $(cat "$work/catcher.out")"
# What runs of earlier versions of the script kept, killed whole.
for f in start-core.waits start-core.core-ended start-core.answered start-core.waits-ended; do
  echo 0 >"$inst/run/$f"
done
echo "[global]" >"$inst/.settings.Ab12Cd"
start ""
wait_line "Press Ctrl-C to stop it"
left=$(ls -A "$inst/run" | grep '^start-core\.' || true)
[ -z "$left" ] || fail "$case: the earlier run's scratch was left: $left"
[ ! -e "$inst/.settings.Ab12Cd" ] || fail "$case: the earlier run's settings aside were left"
key_answers
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
[ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
[ -z "$(ls -A "$tmp")" ] || fail "$case: left in TMPDIR: $(ls -A "$tmp")"
echo "$case: served, and nothing in TMPDIR"
! grep -q '^password' "$work/catcher.out" \
  || fail "$case: the cluster's password went to another account's listener: $(grep '^password' "$work/catcher.out")"
kill -KILL "$catcher" 2>/dev/null || true
echo "$case: the listener on the cluster's port got no password"

# The state of the cluster of installation $1 as pg_controldata reads it.
cluster_state() {
  LC_ALL=C "$(pg_config --bindir)/pg_controldata" "$1/data/pg_data" 2>/dev/null \
    | sed -n 's/^Database cluster state: *//p'
}
# Kills the run's process alone (the script execs into it), and waits (120 s
# at the most) for the end of what it started: its core, with nginx and the
# cluster of installation $1, and what runs in its session.
kill_run_alone() {
  local i
  grep -q "start-core" "/proc/$pid/cmdline" 2>/dev/null || fail "$case: $pid is not the run's program"
  kill -KILL "$pid"
  wait_end
  [ "$rc" -eq 137 ] || fail "$case: the run ended with $rc, not on SIGKILL"
  for ((i = 0; i < 600; i++)); do
    [ -z "$(product_folder_processes "$1")$(session_processes "$session")" ] && break
    sleep 0.2
  done
  [ -z "$(product_folder_processes "$1")" ] \
    || fail "$case: 120 s after the run was killed, still running: $(product_folder_processes "$1")"
  [ -z "$(session_processes "$session")" ] \
    || fail "$case: 120 s after the run was killed, its session still runs: $(session_processes "$session")"
  [ "$(cluster_state "$1")" = "shut down" ] \
    || fail "$case: the cluster's state is \"$(cluster_state "$1")\", not shut down"
}

case="the run alone killed while the core serves"
start ""
wait_line "Press Ctrl-C to stop it"
core=$(sed -n 's/^quorvex-core runs (pid \([0-9]*\),.*/\1/p' "$out")
[ -n "$core" ] || fail "$case: no pid of the core printed"
core_start=$(process_start_time "$core")
logged=$(wc -l <"$inst/data/logs/core.log")
kill_run_alone "$inst"
process_runs "$core" "$core_start" && fail "$case: the core $core still runs"
tail -n "+$((logged + 1))" "$inst/data/logs/core.log" | grep -q "(core.main) Stop signal received" \
  || fail "$case: the core did not take it as a stop"
echo "$case: the core stopped, the cluster shut down"

case="the run alone killed as its core is started"
start starting
wait_line "^(test hook) held at starting$"
kill_run_alone "$inst"
echo "$case: nothing runs, the cluster shut down"

case="the run alone killed while the first start of its core has the cluster up"
first="$work/first-core"
logs=$first
start "" "$first"
deadline=$(( $(date +%s) + 600 ))
until [ -e "$first/data/pg_data/postmaster.pid" ]; do
  runs || fail "$case: start-core.sh ended before the cluster was started"
  [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before the cluster was started"
  sleep 0.1
done
kill_run_alone "$first"
echo "$case: nothing runs, the cluster shut down"
echo "PASSED after ${SECONDS} s"
