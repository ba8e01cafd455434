#!/usr/bin/env bash
# The core of a run of scripts/start-core.sh killed alone while it serves
# (SIGKILL, as the OOM killer or a crash ends it): it stops nothing of what
# it started, and its cluster would run on. The run stops what it left
# (./quorvex-core --stop-leftovers), says so in its last lines and ends with
# the core's code, 137: nothing of the installation runs, no server of the
# cluster and no nginx, and the cluster was shut down cleanly. The next
# start serves; while it does, --stop-leftovers ends with 3 and touches
# nothing of its core's.
#
#   bash tests/tools/core/start_core_core_killed_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
out="$work/start-core.out"
cleanup() {
  kill -TERM %% 2>/dev/null || true
  product_test_end "$work" 30
}
trap cleanup EXIT
fail() { product_test_fail "$inst" "$@"; }

start() { start_core_run ""; }
# The core's pid as the run printed it, once it serves.
serving_core() {
  wait_line "Press Ctrl-C to stop it"
  core=$(sed -n 's/^quorvex-core runs (pid \([0-9]*\),.*/\1/p' "$out")
  [ -n "$core" ] || fail "$case: no pid of the core printed"
  [ "$(readlink "/proc/$core/exe")" = "$inst/quorvex-core" ] || fail "$case: $core is not the installation's core"
}
cluster_state() {
  LC_ALL=C "$(pg_config --bindir)/pg_controldata" "$inst/data/pg_data" 2>/dev/null \
    | sed -n 's/^Database cluster state: *//p'
}
postgres_of_cluster() { product_folder_processes "$inst/data/pg_data"; }
nginx_of_installation() { product_folder_processes "$inst" | grep "nginx" || true; }

case="the core killed alone while it serves"
start
serving_core
[ -n "$(postgres_of_cluster)" ] || fail "$case: no server of the cluster runs"
server=$(head -n1 "$inst/data/pg_data/postmaster.pid")
kill -KILL "$core"
wait_end
[ "$rc" -eq 137 ] || fail "$case: the run ended with $rc, not with the core's 137"
grep -q "^it was ended by signal 9$" "$out" || fail "$case: the run did not say how its core ended"
grep -q "^stopping what it left running: ./quorvex-core --stop-leftovers$" "$out" \
  || fail "$case: the run did not stop what its core left"
grep -q "^The server of $inst/data/pg_data (process $server) has stopped.$" "$out" \
  || fail "$case: the run did not say that it stopped the cluster's server $server"
grep -q "^ERROR: " "$out" && fail "$case: what the core left was not all stopped"
# Its last lines: nothing follows what it stopped but nginx's and the
# cluster's words.
[ "$(tail -n1 "$out")" = "The server of $inst/data/pg_data (process $server) has stopped." ] \
  || fail "$case: its last line is not the cluster's stop: $(tail -n2 "$out" | od -c | tail -n 8)"
[ -z "$(postgres_of_cluster)" ] || fail "$case: the cluster still runs: $(postgres_of_cluster)"
[ -z "$(nginx_of_installation)" ] || fail "$case: nginx still runs: $(nginx_of_installation)"
[ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
[ "$(cluster_state)" = "shut down" ] || fail "$case: the cluster's state is \"$(cluster_state)\", not shut down"
echo "$case: 137, the cluster shut down, nothing left"

case="the next start"
start
serving_core
key_answers
# While a core runs, the mode touches nothing of it.
leftovers_rc=0
said=$(cd "$inst" && ./quorvex-core --stop-leftovers 2>&1) || leftovers_rc=$?
[ "$leftovers_rc" -eq 3 ] || fail "$case: --stop-leftovers ended with $leftovers_rc while a core runs: $said"
grep -q "^ERROR: Another quorvex-core (pid $core) runs on this installation" <<<"$said" \
  || fail "$case: --stop-leftovers said: $said"
key_answers
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
grep -q "stop-leftovers" "$out" && fail "$case: a stopped core's run stopped leftovers"
[ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
echo "$case: served, --stop-leftovers left its core alone, stopped with 0"
echo "PASSED after ${SECONDS} s"
