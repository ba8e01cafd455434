#!/usr/bin/env bash
# Two runs of scripts/start-core.sh started together on a new folder: one
# lays the installation out and runs the core, the other stops at once
# without touching the folder; the installation works, and so does a later
# run on it.
#
#   bash tests/tools/core/start_core_twice_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
pids=()

# Every process of the installation: run from it, or naming it.
leftovers() { product_folder_processes "$inst"; }
cleanup() {
  # Through bash's table of its jobs, which skips a run that has ended:
  # its pid may be anybody's by then, another test's process included.
  kill -TERM %1 %2 %3 2>/dev/null || true
  product_test_end "$inst" 60
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.out; do echo "--- $f:" >&2; cat "$f" >&2; done
  echo "--- the end of the core's log:" >&2
  tail -n 40 "$inst/data/logs/core.log" >&2 2>/dev/null || true
  exit 1
}

# Started as a terminal's foreground job would be: SIGINT not ignored.
declare -A started
jobspecs=()
start() {
  env --default-signal=INT bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" >"$work/$1.out" 2>&1 {product_guard}>&- &
  pids+=($!)
  started[$!]=$(process_start_time $!)
  # Its job spec, which stays its own until it is waited for; bash gives
  # the number of an ended job to the next one.
  local line
  jobs %+ >"$work/job"
  read -r line <"$work/job"
  line=${line#[}
  jobspecs+=("%${line%%]*}")
}
# By the pid with its start time, since a pid that bash has reaped may have
# changed hands.
ended() { ! process_runs "$1" "${started[$1]}"; }
# Waits until the run prints its curl lines; fails when it ends first.
wait_ready() {
  local pid=$1 out=$2 deadline=$(( $(date +%s) + 600 ))
  until grep -q "Press Ctrl-C to stop it" "$out"; do
    ended "$pid" && fail "$out: start-core.sh ended before the core answered"
    [ "$(date +%s)" -lt "$deadline" ] || fail "$out: the core did not answer within 600 s"
    sleep 1
  done
}
# The printed list-zones line, as printed: 200.
check_answers() {
  local line code
  line=$(grep -m1 "^  curl .*/admin/config/zone$" "$1") || fail "$1: no curl line"
  code=$(bash -c "$line -o /dev/null -w '%{http_code}'") || fail "$1: curl failed: $line"
  [ "$code" = 200 ] || fail "$1: the zones answered $code"
}
# SIGINT as Ctrl-C gives it, through bash's table of its jobs ($1 a job
# spec); the run ends with 0.
stop() {
  local job=$1 rc=0
  kill -INT "$job"
  wait "$job" || rc=$?
  [ "$rc" -eq 0 ] || fail "start-core.sh ended with $rc after SIGINT"
}

start a
start b
deadline=$(( $(date +%s) + 600 ))
winner=""
while [ -z "$winner" ]; do
  for i in 0 1; do
    name=$([ "$i" = 0 ] && echo a || echo b)
    grep -q "Press Ctrl-C to stop it" "$work/$name.out" && winner=$i
  done
  if [ -z "$winner" ]; then
    if ended "${pids[0]}" && ended "${pids[1]}"; then fail "both runs ended"; fi
    [ "$(date +%s)" -lt "$deadline" ] || fail "no core answered within 600 s"
    sleep 1
  fi
done
loser=$(( 1 - winner ))
names=(a b)
won="$work/${names[$winner]}.out"
lost="$work/${names[$loser]}.out"
echo "run ${names[$winner]} answered after ${SECONDS} s"

rc=0
wait "${pids[$loser]}" || rc=$?
[ "$rc" -eq 1 ] || fail "the second run ended with $rc"
grep -q "^another start-core.sh runs on $inst; stop it first$" "$lost" || fail "the second run did not say why it stopped"
grep -q "Laying out" "$lost" && fail "the second run laid the folder out too"
grep -q "== Laying out a new installation in $inst" "$won" || fail "the first run did not lay the folder out"
check_answers "$won"
stop "${jobspecs[$winner]}"
[ -z "$(leftovers)" ] || fail "left running: $(leftovers)"

# A later run reuses what the first laid out.
: >"$work/c.out"
start c
wait_ready "${pids[2]}" "$work/c.out"
grep -q "== Reusing the installation in $inst" "$work/c.out" || fail "the later run did not reuse the installation"
check_answers "$work/c.out"
stop "${jobspecs[2]}"
echo "PASSED after ${SECONDS} s"
