# Sourced by a test script that lets the product start servers (a core,
# its nginx, its cluster) in a folder of the script's own: what runs there
# ends with the script however it ends, as with a ProductFolder
# (product_folder.h). The folder holds the script's owner record, so a
# later ProductFolder sweeps it should the watchdog be killed too; the
# watchdog waits on a pipe only this shell holds and runs vrk_product_stop
# on the folder once the pipe ends.
#
#   . "$here/tests/support/product_guard.sh"
#   work=$(product_folder_make)
#   product_folder_guard "$build" "$work"
#   long_running_program {product_guard}>&- &   # must not hold the pipe
#
# A child that inherits the pipe and outlives the script keeps the watchdog
# waiting: close it ({product_guard}>&-) for every child that may.

product_guard_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
product_guard_python=/usr/bin/python3
[ -x "$product_guard_python" ] || product_guard_python=python3

# A test script's skip: its exit code 77, which ctest takes for a skip
# (SKIP_RETURN_CODE 77) whatever ended the script with it. Under set -e a
# command that fails with 77 (curl does, for a CA file it cannot read) would
# end it so: only test_skip may, and test_exit, which the script's EXIT
# trap runs, turns any other 77 into a failure.
#
#   [ "$(id -u)" -eq 0 ] || test_skip "needs root"
#   trap 'test_exit $? cleanup' EXIT
test_skipped=""
test_skip() {
  echo "$*"
  test_skipped=1
  exit 77
}
# For an EXIT trap, with the script's exit code $1: runs its clean-up (the
# command after $1) and ends with that code, 1 for a 77 not test_skip's.
test_exit() {
  local code=$1
  shift
  set +e
  "$@"
  if [ "$code" -eq 77 ] && [ -z "$test_skipped" ]; then
    echo "FAILED: a command ended the test with exit code 77, which is no skip" >&2
    code=1
  fi
  exit "$code"
}

# Prints the path of a new folder /tmp/vrk-product-XXXXXX holding this
# shell's owner record: pid, start time and boot.
product_folder_make() {
  local folder stat start
  folder=$(mktemp -d /tmp/vrk-product-XXXXXX)
  # The start time is the 20th field after the name, which may hold spaces.
  stat=$(cat "/proc/$$/stat")
  start=$(echo "${stat##*) }" | cut -d' ' -f20)
  echo "$$ $start $(cat /proc/sys/kernel/random/boot_id)" >"$folder/owner"
  echo "$folder"
}

# Starts the folder's watchdog; sets product_guard to the pipe's end.
product_folder_guard() {
  local build=$1 folder=$2
  exec {product_guard}> >(exec "$build/tests/support/vrk_server_watchdog" "$folder" \
    "$build/tests/support/vrk_product_stop" "$folder")
}

# The start of a test of the scripts, $1 its build folder: sets build, py,
# work (a guarded folder of its own), inst (the installation in it), and
# pid and pid_start (the script it runs) empty.
product_test_begin() {
  build=$(realpath "${1:?build folder}")
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  work=$(product_folder_make)
  product_folder_guard "$build" "$work"
  # The cluster's account and nginx's workers pass through it.
  chmod 755 "$work"
  inst="$work/demo-core"
  pid=""
  pid_start=""
}
# What most tests of the scripts take on after product_test_begin: out, the
# output of their runs; at the script's end, however it ends, the run
# started last is stopped (through bash's table of its jobs, which skips one
# that has ended) and product_test_end waits for what runs of $work; fail,
# which ends the test with the logs of the installation $inst.
product_test_usual() {
  out="$work/start-core.out"
  trap 'test_exit $? product_test_cleanup' EXIT
  fail() { product_test_fail "$inst" "$@"; }
}
product_test_cleanup() {
  kill -TERM %% 2>/dev/null || true
  product_test_end "$work" 30
}
# The end of a test of the scripts, once it has stopped its runs: waits up
# to $2 s (60) for what still runs of folder $1 to end, kills the rest and
# removes the test's folder. Bounded on the clock, $2 s and 10 s for the
# kill, however loaded the machine is.
product_test_end() {
  "$product_guard_python" "$product_guard_here/product_folder_processes.py" end "$1" "${2:-60}" || true
  product_remove_worker_accounts "$1"
  rm -rf "$work"
}
# The accounts a root core made for the workers of an nginx whose prefix is
# in folder $1, known by the comment it gives them, with their holds.
product_remove_worker_accounts() {
  [ "$(id -u)" -eq 0 ] && [ -d "$1" ] || return 0
  local head name
  head="quorvex nginx workers of $(realpath "$1")/"
  for name in $(getent passwd | awk -F: -v h="$head" 'index($5, h) == 1 { print $1 }'); do
    userdel --force "$name" >/dev/null 2>&1 || true
    rm -f "/run/quorvex-nginx-workers-$name.lock"
  done
}
# A test of the scripts that failed: the reason (the arguments after $1),
# what the script printed ($out) and the end of the core's and the
# cluster's logs in the installation $1; ends the test.
product_test_fail() {
  local installation=$1
  shift
  echo "FAILED: $*" >&2
  echo "--- what start-core.sh printed:" >&2
  cat "$out" >&2 || true
  echo "--- the end of the core's log:" >&2
  tail -n 40 "$installation/data/logs/core.log" >&2 2>/dev/null || true
  echo "--- the end of the cluster's log:" >&2
  tail -q -n 20 "$installation"/data/pg_data/log/* >&2 2>/dev/null || true
  exit 1
}
# Starts scripts/start-core.sh on the folder $2 (default $inst) with the
# build $build in a session of its own, its output in $out, held at step $1
# ("" for none); sets pid, pid_start and session for runs, wait_line and
# wait_end.
start_core_run() {
  : >"$out"
  VRK_START_CORE_TEST_HOLD=$1 setsid env --default-signal=INT \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "${2:-$inst}" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
  session=$pid
}
# For a test with $out, $case and a fail function: the curl line the run
# printed for the administrator's key is answered 200.
key_answers() {
  local line answer
  line=$(grep -m1 "^  curl .*/admin/config/zone$" "$out") || fail "$case: no curl line"
  answer=$(bash -c "$line -o /dev/null -w '%{http_code}'") || fail "$case: curl failed: $line"
  [ "$answer" = 200 ] || fail "$case: the administrator's key was answered $answer"
}
# Whether the script a test started last (pid, pid_start) still runs: by
# its pid with its start time, since bash reaps it on its own and the pid
# may be anybody's after that. Stops go through bash's table of its jobs
# (kill %%), which skips a job that has ended.
runs() { process_runs "$pid" "$pid_start"; }
# For a test that started the run ($pid, $pid_start), writes its output to
# $out, names its case in $case and has a fail function: waits (600 s at
# the most) until the file $2 (the output unless given) holds a line
# matching $1. Failures name the script as $runner, start-core.sh unless set.
wait_line() {
  local file=${2:-$out} deadline=$(( $(date +%s) + 600 ))
  until grep -q -- "$1" "$file" 2>/dev/null; do
    runs || fail "$case: ${runner:-start-core.sh} ended before: $1"
    [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before: $1"
    sleep 0.1
  done
}
# The same test: waits for the run to end (120 s at the most) and sets rc.
wait_end() {
  rc=0
  for _ in $(seq 1 600); do runs || break; sleep 0.2; done
  runs && fail "$case: ${runner:-start-core.sh} still runs after 120 s"
  # bash's word on a job that a signal ended is no news here.
  { wait "$pid" || rc=$?; } 2>/dev/null
  pid=""
}

# Every process of a folder: run from it, or naming it on its command line;
# one line "pid command" each.
product_folder_processes() {
  "$product_guard_python" "$product_guard_here/product_folder_processes.py" list "$1"
}
# Waits up to $2 s for every process of folder $1 to end: false when some
# still run then.
product_folder_wait() {
  "$product_guard_python" "$product_guard_here/product_folder_processes.py" wait "$1" "$2"
}

# Every process of session $1, one line "pid command" each: what a run
# started with setsid, in a session of its own, leaves behind (the core runs
# in a session of its own, and product_folder_processes finds it and its
# servers). A zombie counts as ended.
session_processes() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
session = sys.argv[1]
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        stat = open(f"/proc/{pid}/stat").read()
        cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        continue
    # State, parent, group and session follow the name, which may hold spaces.
    fields = stat.rsplit(")", 1)[1].split()
    if fields[0] != "Z" and fields[3] == session:
        print(pid, cmd)
PY
}

# The start time of process $1 (clock ticks since boot), empty when there is
# none. With the pid it names one process for good: a pid that changed
# hands has another start time.
process_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The 20th field after the name, which may hold spaces.
  echo "${stat##*) }" | cut -d' ' -f20
}

# Whether process $1, started at $2, still runs: not when it has ended (a
# zombie included) or its pid belongs to another process by now.
process_runs() {
  local stat rest
  [ -n "$1" ] && [ -n "$2" ] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  [ "${rest%% *}" != Z ] && [ "$(echo "$rest" | cut -d' ' -f20)" = "$2" ]
}

# Whether a run of scripts/start-core.sh holds the installation $1: its hold
# file's lock asked as `./quorvex-core --stop` asks it (F_OFD_GETLK), which
# takes nothing.
start_hold_held() {
  /usr/bin/python3 - "$1/start-core.lock" <<'PY'
import fcntl, os, struct, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
except FileNotFoundError:
    sys.exit(1)
asked = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
sys.exit(0 if struct.unpack("hhqqi4x", asked)[0] != fcntl.F_UNLCK else 1)
PY
}
