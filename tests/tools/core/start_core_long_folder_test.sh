#!/usr/bin/env bash
# scripts/start-core.sh on installation folders whose paths are about as
# long as the sockets the core makes in them allow. The cluster's socket,
# <inst>/data/pg_data/.s.PGSQL.<port>, fits up to a folder of 78 bytes and
# moves to a short folder of its own beyond; the core's local socket for
# agents, <inst>/run/vrk-core-agents, where agents find it, fits up to 87
# bytes and cannot move. Each folder up to 87 bytes serves, its cluster's
# socket where the run says it is, and stops with 0, leaving nothing
# running; each longer one is refused before anything is made there, with
# exit code 1 and a line naming the limit. The limit holds for the folder a
# path leads to, not for the path as given: a short link to a folder too
# long is refused so, naming that folder; a long path that a link leads to
# a short folder goes on to the folders' checks.
#
#   bash tests/tools/core/start_core_long_folder_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
product_test_begin "${1:-}"
product_test_usual

credential() { sed -n "s/^$1=//p" "$inst/demo-credentials"; }
# A folder in $work whose path is $1 bytes long, its name beginning with $2
# (f).
folder_of() {
  local base="$work/${2:-f}" name
  name=$(head -c "$(($1 - ${#base}))" /dev/zero | tr '\0' x)
  printf '%s%s' "$base" "$name"
}

for bytes in 78 79 87 88 93; do
  inst=$(folder_of "$bytes")
  case="a folder of $bytes bytes"
  [ "$(printf '%s' "$inst" | wc -c)" -eq "$bytes" ] || fail "$case: the test made a path of another length: $inst"
  start_core_run ""
  if [ "$bytes" -le 87 ]; then
    wait_line "Press Ctrl-C to stop it"
    key_answers
    host=$(credential pg_host)
    if [ "$bytes" -le 78 ]; then
      [ "$host" = "$inst/data/pg_data" ] || fail "$case: the cluster's socket is in $host"
    else
      case "$host" in /tmp/quorvex-pg-*) ;; *) fail "$case: the cluster's socket is in $host, not a short folder" ;; esac
    fi
    [ -S "$host/.s.PGSQL.$(credential pg_port)" ] || fail "$case: no socket of the cluster in $host"
    [ -S "$inst/run/vrk-core-agents" ] || fail "$case: no local socket for agents in $inst/run"
    kill -TERM %%
    wait_end
    [ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
    [ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
    # Nothing of the run outlives it outside the installation: the stop
    # removes the short folder it made for the socket.
    [ "$bytes" -le 78 ] || [ ! -e "$host" ] || fail "$case: the cluster's socket folder $host outlived the stop"
    echo "$case: served, its cluster's socket in $host"
    if [ "$bytes" -eq 79 ]; then
      # The same once the core is killed: the run's stop of what it left
      # removes it.
      case="a folder of 79 bytes whose core is killed"
      start_core_run ""
      wait_line "Press Ctrl-C to stop it"
      core=$(sed -n 's/^quorvex-core runs (pid \([0-9]*\),.*/\1/p' "$out")
      [ "$(readlink "/proc/$core/exe")" = "$inst/quorvex-core" ] || fail "$case: $core is not the installation's core"
      [ -d "$host" ] || fail "$case: no short socket folder $host while it serves"
      kill -KILL "$core"
      wait_end
      [ "$rc" -eq 137 ] || fail "$case: the run ended with $rc"
      grep -q "^stopping what it left running: ./quorvex-core --stop-leftovers$" "$out" || fail "$case: no stop of leftovers"
      [ -z "$(product_folder_processes "$inst")" ] || fail "$case: left running: $(product_folder_processes "$inst")"
      [ ! -e "$host" ] || fail "$case: the cluster's socket folder $host outlived the stop of leftovers"
      [ ! -e "$inst/data/quorvex-postgresql.registration" ] || fail "$case: the cluster's registration outlived it"
      echo "$case: its short socket folder and registration removed"
    fi
  else
    wait_end
    [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
    expected="$inst is $bytes bytes long, and the core's local socket for agents $inst/run/vrk-core-agents would not fit in the 107 bytes a socket address holds: choose a folder of 87 bytes at the most, e.g. --dir /var/tmp/quorvex-demo"
    [ "$(cat "$out")" = "$expected" ] || fail "$case: it said: $(cat "$out")"
    [ ! -e "$inst" ] || fail "$case: $inst was made: $(ls -A "$inst")"
    echo "$case: refused before anything was made"
  fi
done
# Held at the folders' checks, which come after the length's: the run ends
# before them, or says it is held there.
held_line="(test hook) held at folders"
end_or_held() {
  local deadline=$(( $(date +%s) + 600 ))
  until grep -qF -- "$held_line" "$out"; do
    runs || { wait_end; return 0; }
    [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before it ended or was held"
    sleep 0.1
  done
  rc=""
}

# name, the link (in $work), the folder it leads to
for row in "a link of $((${#work} + 6)) bytes to a folder of 88 bytes|$work/short|$(folder_of 88 g)" \
           "a link of 100 bytes to a folder of $((${#work} + 2)) bytes|$(folder_of 100 l)|$work/s"; do
  IFS='|' read -r case link target <<<"$row"
  ln -s "$target" "$link"
  start_core_run folders "$link"
  end_or_held
  bytes=$(printf '%s' "$target" | wc -c)
  if [ "$bytes" -gt 87 ]; then
    [ -n "$rc" ] || fail "$case: not refused; held at the folders' checks"
    [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
    expected="$target is $bytes bytes long, and the core's local socket for agents $target/run/vrk-core-agents would not fit in the 107 bytes a socket address holds: choose a folder of 87 bytes at the most, e.g. --dir /var/tmp/quorvex-demo"
    [ "$(cat "$out")" = "$expected" ] || fail "$case: it said: $(cat "$out")"
    [ ! -e "$target" ] || fail "$case: $target was made: $(ls -A "$target")"
    echo "$case: refused before anything was made"
  else
    [ -z "$rc" ] || fail "$case: the run ended with $rc before the folders' checks"
    kill -TERM %%
    wait_end
    [ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
    grep -q "^stopped by a signal before quorvex-core was started, while checking the folders; nothing runs$" "$out" \
      || fail "$case: the stop was not said"
    echo "$case: taken, up to the folders' checks"
  fi
  rm -f "$link"
done
echo "PASSED after ${SECONDS} s"
