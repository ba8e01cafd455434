#!/usr/bin/env bash
# The core of a run of scripts/start-core.sh killed alone while it serves
# (SIGKILL, as the OOM killer or a crash ends it): it stops nothing of what
# it started, and its cluster would run on. The run stops what it left
# (./quorvex-core --stop-leftovers), says so in its last lines and ends with
# the core's code, 137: nothing of the installation runs, no server of the
# cluster and no nginx, and the cluster was shut down cleanly.
#
# That stop finishes whatever becomes of the run: with the run killed
# together with its core, before it could start the stop (its keeper does,
# its lines in the core's console log), and with the run killed while the
# stop was held before it started, so that every line it writes goes to a
# pipe nobody reads any more. Each time, within a bound, nothing runs and
# the cluster was shut down cleanly. `--stop` while that stop holds the
# installation (its cluster's server held stopped meanwhile) signals
# nothing, says what it reached and waits for it, and says its outcome.
# The next start serves; while it does, --stop-leftovers ends with 3 and
# touches nothing of its core's.
#
#   bash tests/tools/core/start_core_core_killed_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
product_test_usual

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
[ ! -e "$inst/data/quorvex-postgresql.registration" ] || fail "$case: the cluster's registration outlived its server"
echo "$case: 137, the cluster shut down, nothing left"

# Within a bound, nothing of the installation runs and its cluster was shut
# down cleanly.
nothing_left() {
  product_folder_wait "$inst" 120 || fail "$case: 120 s later, still running: $(product_folder_processes "$inst")"
  [ "$(cluster_state)" = "shut down" ] || fail "$case: the cluster's state is \"$(cluster_state)\", not shut down"
}

case="the core and its run killed at once"
start
serving_core
server=$(head -n1 "$inst/data/pg_data/postmaster.pid")
console_lines=$(wc -l <"$inst/data/logs/core-console.log")
# Killed at once: kill(1) signals one process after the other, and a run
# that saw its core end before its own SIGKILL landed would hand its keeper
# the stop. Held first, it sees nothing until it is killed.
kill -STOP "$pid"
kill -KILL "$core"
kill -KILL "$pid"
wait_end
[ "$rc" -eq 137 ] || fail "$case: the run ended with $rc"
nothing_left
console=$(tail -n "+$((console_lines + 1))" "$inst/data/logs/core-console.log")
grep -q "^(start-core.sh) its run has gone and quorvex-core (pid $core) ended without its stop: ./quorvex-core --stop-leftovers$" \
  <<<"$console" || fail "$case: the console log does not say what stopped the cluster: $console"
grep -q "^The server of $inst/data/pg_data (process $server) has stopped.$" <<<"$console" \
  || fail "$case: the console log does not say the server stopped: $console"
echo "$case: the cluster shut down, said in the console log"

case="the run killed while the stop of what its core left is held"
start_core_run leftovers
serving_core
kill -KILL "$core"
wait_line "^(test hook) held at leftovers$"
grep -q "^stopping what it left running: ./quorvex-core --stop-leftovers$" "$out" || fail "$case: no stop of leftovers"
# Its lines now go to pipes nobody reads.
kill -KILL "$pid"
wait_end
[ "$rc" -eq 137 ] || fail "$case: the run ended with $rc"
nothing_left
echo "$case: the cluster shut down all the same"

case="--stop while the run's stop of what its core left holds the installation"
start
serving_core
server=$(head -n1 "$inst/data/pg_data/postmaster.pid")
# Held stopped, the server keeps that stop at its cluster until the test
# lets it go; nginx, looked at before, says the stop has begun: gone by
# itself after its core, or still there and stopped.
kill -STOP "$server"
kill -KILL "$core"
wait_line "^No nginx of this installation runs$\|^nginx of this installation has stopped$"
stop_out="$work/stop.out"
(cd "$inst" && exec ./quorvex-core --stop) >"$stop_out" 2>&1 {product_guard}>&- &
stopper=$!
wait_line ": waiting for it$" "$stop_out"
leftovers_pid=$(sed -n 's/^The stop of what quorvex-core left running that process \([0-9]*\) runs (\.\/quorvex-core --stop-leftovers) holds .*/\1/p' "$stop_out")
[ -n "$leftovers_pid" ] || fail "$case: --stop did not name the stop it reached: $(cat "$stop_out")"
grep -q "nothing was signalled" "$stop_out" || fail "$case: --stop said: $(cat "$stop_out")"
kill -CONT "$server"
stoprc=0
wait "$stopper" || stoprc=$?
[ "$stoprc" -eq 0 ] || fail "$case: --stop ended with $stoprc: $(cat "$stop_out")"
[ "$(tail -n1 "$stop_out")" = "The stop of what quorvex-core left running that process $leftovers_pid runs (./quorvex-core --stop-leftovers) has ended: nothing of what quorvex-core left runs" ] \
  || fail "$case: --stop said: $(cat "$stop_out")"
grep -q "has stopped$\|^Stopping" "$stop_out" && fail "$case: --stop took the stop for a core: $(cat "$stop_out")"
wait_end
[ "$rc" -eq 137 ] || fail "$case: the run ended with $rc"
[ "$(tail -n1 "$out")" = "The server of $inst/data/pg_data (process $server) has stopped." ] \
  || fail "$case: the run's last line is not the cluster's stop: $(tail -n3 "$out")"
nothing_left
echo "$case: --stop waited for it and said its outcome"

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
