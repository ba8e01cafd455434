#!/usr/bin/env bash
# scripts/start-core.sh when the last run's REST port (restport in the
# settings file) was taken after that run's stop: by another account's
# listener on 127.0.0.1 or on a dual-stack [::], by one of the run's own
# account, or by one the run's account made and handed to another. The run
# moves to a free port and says so first, in one line on standard error
# naming each socket that takes connections to 127.0.0.1 there, the
# account that made it and the process that holds it with that process's
# own account: clients that still use the address
# printed before would send their API keys to it. That line comes before
# the new address is printed, and the address printed is the port the run
# moved to; the settings file keeps that port. A port still free is taken
# again without a word. A socket of the last run's core that outlived its
# stop (a copy kept in flight by another account) refuses the run rather
# than moving it, naming the port and the copy; the run serves on the port
# again once the holder has ended.
#
#   bash tests/tools/core/start_core_rest_port_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
[ "$(id -u)" -eq 0 ] || test_skip "another account's listener needs root"
product_test_begin "${1:-}"
product_test_usual

settings="$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
restport() { sed -n 's/^restport=//p' "$settings"; }

case="the layout"
start_core_run port
wait_line "^(test hook) held at port$"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the run ended with $rc"
# A port for the rows, whose listeners bind it with SO_REUSEADDR.
stored=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
set_restport() { sed -i "s/^restport=.*/restport=$1/" "$settings"; }

# Starts a listener as account $1 on address $2 of the port $stored, held
# from then on as account $3 (default $1), until the test closes its gate;
# sets listener and listener_start.
listen_as() {
  exec {gate}> >(exec setpriv --reuid="$1" --regid="$1" --clear-groups "$py" -c '
import os, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
# Made by one account, held by another: as a socket handed on is.
holder = int(sys.argv[4])
if holder != os.getuid():
    os.setgroups([])
    os.setresgid(holder, holder, holder)
    os.setresuid(holder, holder, holder)
# The file, opened by the test before the account was changed.
os.write(3, b"listening\n")
sys.stdin.read()' "$2" "$stored" "$work/listening" "${3:-$1}" 3>"$work/listening" {product_guard}>&-)
  listener=$!
  for _ in $(seq 1 600); do [ -s "$work/listening" ] && break; sleep 0.1; done
  [ -s "$work/listening" ] || fail "$case: the listener did not listen (a harness failure)"
  rm -f "$work/listening"
  listener_start=$(process_start_time "$listener")
}

# name | the maker's account | the address | the socket as the line shows it | held at (empty: served) | the holder's account
rows=(
  "nobody's listener on 127.0.0.1|65534|127.0.0.1|127.0.0.1:$stored made by uid 65534 (nobody)|launch|65534"
  "nobody's dual-stack listener on ::|65534|::|[::]:$stored made by uid 65534 (nobody)|launch|65534"
  "a listener of the run's own account|0|0.0.0.0|0.0.0.0:$stored made by uid 0 (root)|launch|0"
  "root's listener handed to nobody|0|127.0.0.1|127.0.0.1:$stored made by uid 0 (root)|launch|65534"
  "nobody's listener on 127.0.0.1, the core served|65534|127.0.0.1|127.0.0.1:$stored made by uid 65534 (nobody)||65534"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case uid address socket hold holder <<<"$row"
  set_restport "$stored"
  listen_as "$uid" "$address" "$holder"
  start_core_run "$hold"
  if [ -n "$hold" ]; then
    wait_line "^(test hook) held at $hold$"
  else
    wait_line "Press Ctrl-C to stop it"
  fi
  moved=$(restport)
  [ "$moved" != "$stored" ] || fail "$case: the run kept the taken port $stored"
  program=$(basename "$(readlink "/proc/$listener/exe")")
  line_head="the last run's REST port $stored (restport in $settings) is taken by $socket, process $listener ($program) of uid $holder ($(getent passwd "$holder" | cut -d: -f1))"
  line_tail=": clients that still use http://127.0.0.1:$stored reach that, not this installation, and send it their API keys; this run serves on port $moved instead"
  # A process even root may not look into (one with capabilities beyond
  # the run's) is counted as unknown between the two.
  said=$(line_head="$line_head" line_tail="$line_tail" awk '
    BEGIN { head = ENVIRON["line_head"]; tail = ENVIRON["line_tail"] }
    index($0, head) == 1 && length($0) >= length(head) + length(tail) \
        && substr($0, length($0) - length(tail) + 1) == tail {
      middle = substr($0, length(head) + 1, length($0) - length(head) - length(tail))
      if (middle == "" || middle ~ /^ \(and unknown: [0-9]+ process\(es\) this run could not look into\)$/) {
        print NR ":" $0
        exit
      }
    }' "$out")
  [ -n "$said" ] || fail "$case: no line naming the port's holder"
  process_runs "$listener" "$listener_start" || fail "$case: the listener ended during the run (a harness failure)"
  if [ -z "$hold" ]; then
    address_at=$(grep -n "^  REST address:   http://127.0.0.1:$moved$" "$out") \
      || fail "$case: the address printed is not port $moved"
    [ "${said%%:*}" -lt "${address_at%%:*}" ] || fail "$case: the line came after the address"
    key_answers
  fi
  kill -TERM %%
  wait_end
  [ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
  exec {gate}>&-
  for _ in $(seq 1 600); do process_runs "$listener" "$listener_start" || break; sleep 0.1; done
  process_runs "$listener" "$listener_start" && fail "$case: the listener still runs 60 s after its gate closed"
  echo "$case: moved to $moved, the holder named"
done

# Free again: taken again, and nothing said of it.
case="the last run's port free again"
set_restport "$stored"
start_core_run launch
wait_line "^(test hook) held at launch$"
[ "$(restport)" = "$stored" ] || fail "$case: the run moved to $(restport)"
grep -q "REST port" "$out" && fail "$case: a line about the port: $(grep "REST port" "$out")"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
echo "$case: taken again"
# The last run's socket outlived its stop, a copy of it kept in flight by
# nobody: root took it out of an nginx worker and sent it over a local
# socket nobody holds and never reads. The stop fails, the next run refuses
# with the port and the copy no look can see rather than moving, and keeps
# restport; once the holder has ended the run serves there again.
case="the last run's socket kept in flight"
set_restport "$stored"
start_core_run ""
wait_line "Press Ctrl-C to stop it"
[ "$(restport)" = "$stored" ] || fail "$case: the run moved to $(restport)"
master=$(cat "$inst/run/quorvex-nginx.pid")
worker=$(pgrep -P "$master" | head -n 1)
hex=$(printf '%04X' "$stored")
inode=$(awk -v local="0100007F:$hex" '$2 == local && $4 == "0A" { print $10; exit }' /proc/net/tcp)
[ -n "$worker" ] && [ -n "$inode" ] || fail "$case: no worker or listening socket (a harness failure)"
fd=""
for entry in /proc/"$worker"/fd/*; do
  [ "$(readlink "$entry")" = "socket:[$inode]" ] && fd=${entry##*/} && break
done
[ -n "$fd" ] || fail "$case: the worker holds no copy of the socket (a harness failure)"
exec {stray_gate}> >(exec "$build/tests/support/socket_stray" "$worker" "$fd" 65534 65534 inflight \
  "$work/stray.report" >"$work/stray.out" {product_guard}>&-)
for _ in $(seq 1 600); do grep -q "^holder " "$work/stray.out" 2>/dev/null && break; sleep 0.1; done
holder=$(sed -n 's/^holder //p' "$work/stray.out")
[ -n "$holder" ] || fail "$case: the stray did not get the socket (a harness failure)"
holder_start=$(process_start_time "$holder")
unseen="a copy no look here can see (kept in flight in a local socket, or by a process outside this one's PID namespace)"
kill -TERM %%
wait_end
[ "$rc" -eq 1 ] || fail "$case: the stop that left the copy ended the run with $rc"
grep -qF "the REST port $stored is not closed after the stop" "$out" || fail "$case: the stop's failure not said"
process_runs "$holder" "$holder_start" || fail "$case: the holder ended with the stop (a harness failure)"
start_core_run ""
wait_end
[ "$rc" -eq 1 ] || fail "$case: the run with the last socket held ended with $rc"
line_head="the last run's socket on port $stored still exists (bound, not listening), held by $unseen"
line_tail=": a client that connects there may send its API key to that process; find the process that keeps it (one that was sent the socket and never took it, or one in another PID namespace; a reboot ends every copy), end it, then start again"
# A process even root may not look into is counted as unknown between.
said=$(line_head="$line_head" line_tail="$line_tail" awk '
  BEGIN { head = ENVIRON["line_head"]; tail = ENVIRON["line_tail"] }
  index($0, head) == 1 && length($0) >= length(head) + length(tail) \
      && substr($0, length($0) - length(tail) + 1) == tail {
    middle = substr($0, length(head) + 1, length($0) - length(head) - length(tail))
    if (middle == "" || middle ~ /^, and unknown: [0-9]+ process\(es\) this run could not look into$/) {
      print NR ":" $0
      exit
    }
  }' "$out")
[ -n "$said" ] || fail "$case: no line naming the port and the unseen copy"
[ "$(restport)" = "$stored" ] || fail "$case: the run moved to $(restport)"
grep -q "serves on port" "$out" && fail "$case: the run moved: $(grep "serves on port" "$out")"
process_runs "$holder" "$holder_start" || fail "$case: the holder ended before the run was judged (a harness failure)"
exec {stray_gate}>&-
for _ in $(seq 1 600); do process_runs "$holder" "$holder_start" || break; sleep 0.1; done
process_runs "$holder" "$holder_start" && fail "$case: the holder still runs 60 s after its gate closed"
start_core_run launch
wait_line "^(test hook) held at launch$"
[ "$(restport)" = "$stored" ] || fail "$case: once the holder ended, the run moved to $(restport)"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
echo "$case: refused, then served on $stored once its holder ended"

[ -z "$(product_folder_processes "$work")" ] || fail "left running: $(product_folder_processes "$work")"
echo "PASSED after ${SECONDS} s"
