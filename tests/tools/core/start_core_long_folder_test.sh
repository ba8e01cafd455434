#!/usr/bin/env bash
# scripts/start-core.sh on installation folders whose paths are about as
# long as the sockets the core makes in them allow. The cluster's socket,
# <inst>/data/pg_data/.s.PGSQL.<port>, fits up to a folder of 78 bytes and
# moves to a short folder of its own beyond; the core's local socket for
# agents, <inst>/run/vrk-core-agents, where agents find it, fits up to 87
# bytes and cannot move. Each folder up to 87 bytes serves, its cluster's
# socket where the run says it is, and stops with 0, leaving nothing
# running; each longer one is refused before anything is made there, with
# exit code 1 and a line naming the limit.
#
#   bash tests/tools/core/start_core_long_folder_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
product_test_begin "${1:-}"
product_test_usual

credential() { sed -n "s/^$1=//p" "$inst/demo-credentials"; }
# A folder in $work whose path is $1 bytes long.
folder_of() {
  local base="$work/f" name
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
    # The short folder the start made for the socket outlives the test's own.
    [ "$bytes" -le 78 ] || rmdir "$host" 2>/dev/null || true
    echo "$case: served, its cluster's socket in $host"
  else
    wait_end
    [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
    expected="$inst is $bytes bytes long, and the core's local socket for agents $inst/run/vrk-core-agents would not fit in the 107 bytes a socket address holds: choose a folder of 87 bytes at the most, e.g. --dir /var/tmp/quorvex-demo"
    [ "$(cat "$out")" = "$expected" ] || fail "$case: it said: $(cat "$out")"
    [ ! -e "$inst" ] || fail "$case: $inst was made: $(ls -A "$inst")"
    echo "$case: refused before anything was made"
  fi
done
echo "PASSED after ${SECONDS} s"
