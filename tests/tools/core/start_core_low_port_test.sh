#!/usr/bin/env bash
# scripts/start-core.sh as root without CAP_NET_BIND_SERVICE on a REST port
# below the machine's first unprivileged port: the kernel refuses the bind
# (EACCES), which no other holder of the port causes. The run ends with 1
# and one line that names the port, the first unprivileged port and the
# capability, whether the port was given with --port or is the last run's
# (restport); it neither calls the port in use nor moves to another, and
# the settings file keeps restport as it was. The same as root of a user
# namespace on the host's network (a rootless container sharing it), which
# holds the capability where the kernel does not count it for ports: the
# line says so and what to do.
#
#   bash tests/tools/core/start_core_low_port_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
[ "$(id -u)" -eq 0 ] || test_skip "a run that lacks only CAP_NET_BIND_SERVICE is root's"
command -v setpriv >/dev/null || test_skip "needs setpriv(1)"
first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null) || test_skip "no ip_unprivileged_port_start"
[ "$first" -gt 1 ] || test_skip "every port is unprivileged here (ip_unprivileged_port_start=$first)"
product_test_begin "${1:-}"
product_test_usual

settings="$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
restport() { sed -n 's/^restport=//p' "$settings"; }

# A port below the first unprivileged one that root binds now: the run's
# refusal is then the capability's alone.
low=$("$py" - "$first" <<'PY'
import socket, sys
for port in range(min(int(sys.argv[1]), 1024) - 1, 0, -1):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
PY
)
[ -n "$low" ] || test_skip "no port below $first is free"

# Runs start-core.sh to its end as root without CAP_NET_BIND_SERVICE, with
# the arguments given; sets rc.
run_without_capability() {
  : >"$out"
  setsid setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service -- \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" "$@" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
  wait_end
}
why="is below $first, the first unprivileged port of this machine (net.ipv4.ip_unprivileged_port_start), and this run lacks CAP_NET_BIND_SERVICE; start it with that capability, or choose another port with --port"

# Runs start-core.sh to its end as root of a user namespace of its own that
# maps every id to itself, on the host's network; sets rc.
run_in_user_namespace() {
  : >"$out"
  setsid /usr/bin/python3 "$here/tests/support/host_network_user_namespace.py" \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" "$@" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
  wait_end
}
held="is below $first, the first unprivileged port of this machine (net.ipv4.ip_unprivileged_port_start), and this run holds CAP_NET_BIND_SERVICE only in a user namespace that does not own its network namespace (a rootless container on the host's network, say), where the kernel does not count it: the bind is refused (Permission denied); give it a network namespace its user namespace owns or lower net.ipv4.ip_unprivileged_port_start for the host, or choose a port from $first up with --port"
# What those rows are about: there the capability is held and the bind of
# the port refused all the same.
in_namespace=$(/usr/bin/python3 "$here/tests/support/host_network_user_namespace.py" "$py" - "$low" <<'PY' 2>&1
import errno, socket, sys
held = [int(l.split()[1], 16) >> 10 & 1 for l in open("/proc/self/status") if l.startswith("CapEff:")]
with socket.socket() as s:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(sys.argv[1])))
        print(held[0], 0)
    except OSError as e:
        print(held[0], e.errno)
PY
) || in_namespace="none: $in_namespace"

case="a first start with --port $low"
run_without_capability --port "$low"
[ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
grep -qxF -- "port $low on 127.0.0.1 $why" "$out" || fail "$case: no line naming the capability"
grep -q "in use" "$out" && fail "$case: the port was called in use"
[ "$(restport)" != "$low" ] || fail "$case: restport was set to $low"
[ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
echo "$case: refused, naming the capability"

case="the last run's port $low"
stored=$(restport)
sed -i "s/^restport=.*/restport=$low/" "$settings"
run_without_capability
[ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
grep -qxF -- "the last run's REST port $low (restport in $settings, which is kept) $why" "$out" \
  || fail "$case: no line naming the capability"
grep -q "instead" "$out" && fail "$case: the run moved to another port"
[ "$(restport)" = "$low" ] || fail "$case: restport was rewritten to $(restport)"
[ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
echo "$case: refused, restport kept (it was $stored before the row)"
if [ "$in_namespace" != "1 13" ]; then
  echo "skipped the rows in a user namespace on the host's network: it holds the capability and is refused the port? $in_namespace"
else
  restore=$(restport)
  case="--port $low in a user namespace on the host's network"
  run_in_user_namespace --port "$low"
  [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc: $(cat "$out")"
  grep -qxF -- "port $low on 127.0.0.1 $held" "$out" || fail "$case: no line naming where the capability is held: $(cat "$out")"
  grep -q "in use" "$out" && fail "$case: the port was called in use"
  [ "$(restport)" = "$restore" ] || fail "$case: restport was set to $(restport)"
  [ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
  echo "$case: refused, naming where the capability is held"

  case="the last run's port $low in a user namespace on the host's network"
  sed -i "s/^restport=.*/restport=$low/" "$settings"
  run_in_user_namespace
  [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc: $(cat "$out")"
  grep -qxF -- "the last run's REST port $low (restport in $settings, which is kept) $held" "$out" \
    || fail "$case: no line naming where the capability is held: $(cat "$out")"
  grep -q "instead" "$out" && fail "$case: the run moved to another port"
  [ "$(restport)" = "$low" ] || fail "$case: restport was rewritten to $(restport)"
  [ -z "$(product_folder_processes "$work")" ] || fail "$case: left running: $(product_folder_processes "$work")"
  echo "$case: refused, restport kept"
fi
echo "PASSED after ${SECONDS} s"
