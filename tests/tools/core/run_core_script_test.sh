#!/usr/bin/env bash
# The road of scripts/run-core.sh after its build, as a newcomer takes it:
# scripts/start-core.sh on a fresh folder with the test build's programs,
# the three curl lines it prints run as printed, their answers checked, then
# SIGINT as Ctrl-C gives it: exit code 0 and nothing of the installation
# left running (no core, no nginx, no postgres). The programs and modules it
# put in the installation are copies, not links into the build. Before
# that, SIGINT at its very start and after a start from the & of a script,
# which ignores SIGINT (the program gets it blocked until its handler is
# set), and Ctrl-\ and a hangup as bash starts the program: each stops it
# before the core starts, the last two with exit code 0.
#
# Then a stop aimed at each step of a run, through the script's test hook
# (VRK_START_CORE_TEST_HOLD), which holds the run at the step until the
# stop has reached it: SIGTERM to the script, SIGINT to its process group
# as Ctrl-C gives it, and, once the installation is there, `./quorvex-core
# --stop` in the installation folder: through the start's request before
# the core holds its lock, through the lock once it does (naming the pid
# the script printed), and just after the script says it starts the core.
# Once the core serves: SIGHUP to the script, SIGQUIT to its
# process group as Ctrl-\ gives it, and the hangup of the terminal it runs
# on. Each ends the same way: exit code 0,
# the line that says where it stopped (but on the terminal that hung up),
# no traceback, nothing of the installation left running and nothing of the
# run's session either: no psql of its waits, which a stop while a wait's
# psql hangs shows. A stop during the layout leaves it whole.
# The installation still serves after all of them.
#
# Then runs of it on that installation whose core ends: killed nginx,
# settings the core refuses. Each ends with the core's exit code and says
# why with the core's own stop line, or, for a core refused before it opened
# its log, with the ERROR line the core printed. A stored REST port that is
# no port is named with the settings file, and nothing is started.
#
#   bash tests/tools/core/run_core_script_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
out="$work/start-core.out"

# Every process of the installation ($1, default $inst): run from it, or
# naming it.
leftovers() { product_folder_processes "${1:-$inst}"; }
cleanup() {
  kill -TERM %% 2>/dev/null || true
  product_test_end "$inst" 30
}
trap cleanup EXIT
fail() { product_test_fail "$inst" "$@"; }

# A script started in the background of another gets SIGINT ignored, as
# start-core.sh finds it here unless given back, as a terminal's foreground
# job has it. $1: the installation folder (default $inst). The output is
# emptied here, before the run starts: a wait for a line must not find the
# last run's, which the new run empties only once it has started.
start() {
  : >"$out"
  session=""
  env --default-signal=INT bash "$here/scripts/start-core.sh" --build "$build" --dir "${1:-$inst}" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
}
start_ignoring_sigint() {
  : >"$out"
  session=""
  bash "$here/scripts/start-core.sh" --build "$build" --dir "${1:-$inst}" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
}
# Whether process $1 runs the script or its program (exec'd: env, bash or
# python3 with its path) with SIGINT not ignored, or blocked until the
# program has set its handler, so that a SIGINT sent now cannot be lost.
takes_sigint() {
  local ignored blocked cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || return 1
  blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$ignored" ] && [ -n "$blocked" ] && [[ "$cmdline" == *start-core* ]] || return 1
  [ $(( 16#$ignored & 2 )) -eq 0 ] || [ $(( 16#$blocked & 2 )) -ne 0 ]
}
# Waits (600 s at the most) until the script prints a line matching $1;
# $2 says what that line means.
wait_line() {
  local deadline=$(( $(date +%s) + 600 ))
  until grep -q "$1" "$out"; do
    runs || fail "start-core.sh ended before $2"
    [ "$(date +%s)" -lt "$deadline" ] || fail "600 s passed before $2"
    sleep 0.1
  done
}
# Waits until the script says the core answers.
wait_answered() { wait_line "Press Ctrl-C to stop it" "$1"; }
# Waits for the script to end (120 s at the most) and sets rc.
wait_end() {
  rc=0
  for _ in $(seq 1 600); do runs || break; sleep 0.2; done
  runs && fail "$1: start-core.sh still runs after 120 s"
  wait "$pid" || rc=$?
  pid=""
}

# Whether process $1 runs the program: python3, which gets the stops
# blocked from before it starts until it has set its handlers.
program_started() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [[ "${exe##*/}" == python* ]]
}

# name | folder | how it is started | the signal | sent once this holds
# (SIGINT as soon as it cannot be lost; the others as soon as the program
# runs, from which moment none may end the run by itself)
early=(
  "SIGINT at the very start|$work/early-start|start|INT|takes_sigint"
  "SIGINT at the start after the & of a script|$work/early-ignored|start_ignoring_sigint|INT|takes_sigint"
  "Ctrl-\\ as the program starts|$work/early-quit|start|QUIT|program_started"
  "a hangup as the program starts|$work/early-hup|start|HUP|program_started"
)
for row in "${early[@]}"; do
  IFS='|' read -r case dir how signal ready <<<"$row"
  # Held at its folder checks until a stop comes, so that a slow look here
  # cannot let it reach the core first; a stop it lost ends the hold only
  # after 120 s, and the core is started then.
  VRK_START_CORE_TEST_HOLD=folders "$how" "$dir"
  for _ in $(seq 1 6000); do
    "$ready" "$pid" && break
    runs || break
    grep -q "^== Starting quorvex-core" "$out" && break
    sleep 0.01
  done
  kill -"$signal" %% 2>/dev/null || true
  wait_end "$case"
  # Ended by the signal: by the program's handler (0), or by SIGINT itself
  # when it came as bash read the script, before it started the program
  # (130). Either way the core never started.
  if [ "$signal" = INT ]; then
    [ "$rc" -eq 0 ] || [ "$rc" -eq 130 ] || fail "$case: start-core.sh ended with $rc"
  else
    [ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
    grep -q "^stopped by a signal before quorvex-core was started, while .*; nothing runs$" "$out" \
      || fail "$case: no line saying where it stopped"
  fi
  grep -q "^== Starting quorvex-core" "$out" && fail "$case: the core was started after the signal"
  [ -z "$(leftovers "$dir")" ] || fail "$case: left running: $(leftovers "$dir")"
  echo "$case: stopped before the core started (exit code $rc)"
done

# --- A stop aimed at each step ------------------------------------------------

# Started in a session of its own, so that SIGINT can go to the whole
# process group as Ctrl-C sends it and what the run leaves is found by its
# session; held at step $1 ("running": none). $2: the installation folder
# (default $inst).
start_held() { start_core_run "$@"; }
# The same on a terminal of its own (tests/support/terminal.py), which hangs
# up on SIGUSR1; the terminal's program leads the session.
start_on_terminal() {
  : >"$out"
  rm -f "$work/terminal.status"
  VRK_START_CORE_TEST_HOLD=$1 "$py" "$here/tests/support/terminal.py" "$out" "$work/terminal.status" \
    env --default-signal=INT bash "$here/scripts/start-core.sh" --build "$build" --dir "${2:-$inst}" {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
  session=$pid
}
# Waits (600 s at the most) until the run is held at step $1, or, for
# "running", until the core answers.
wait_held() {
  if [ "$1" = running ]; then
    wait_answered "the core answered"
    return
  fi
  wait_line "^(test hook) held at $1$" "it got to $1"
}
# Whether a process holds the installation's lock: the core, once it has
# taken it. Read from the kernel's table; taking the lock here, even for a
# moment, could refuse the core its start.
core_holds_lock() {
  "$py" - "$inst/run/quorvex-core.lock" <<'PY'
import os, sys
try:
    inode = os.stat(sys.argv[1]).st_ino
except OSError:
    sys.exit(1)
for line in open("/proc/locks"):
    fields = line.split()
    if len(fields) > 5 and fields[1] == "FLOCK" and fields[5].endswith(f":{inode}"):
        sys.exit(0)
sys.exit(1)
PY
}
# The stop: SIGTERM to the script, SIGINT to its process group, the
# documented stop command in the installation folder, SIGHUP to the
# script, SIGQUIT to its group, or the hangup of its terminal. $2
# for "core": what --stop reaches, "core" (the core, through its lock),
# "start" (the start, through its request) or "either" (the core may have
# taken its lock or not).
send_stop() {
  case "$1" in
    term) kill -TERM %% ;;
    # The group: the script is held, waiting for the stop, and leads it.
    int) runs && kill -INT -- "-$pid" ;;
    hup) kill -HUP %% ;;
    quit) runs && kill -QUIT -- "-$pid" ;;
    hangup) kill -USR1 %% ;;
    core)
      local said stoprc=0 core="^quorvex-core (pid [0-9]*) has stopped$" start="^The start of quorvex-core has stopped$"
      if [ "$2" = core ]; then
        for _ in $(seq 1 3000); do core_holds_lock && break; sleep 0.1; done
        core_holds_lock || fail "$case: no core holds the installation's lock"
      fi
      said=$(cd "$inst" && ./quorvex-core --stop 2>&1) || stoprc=$?
      [ "$stoprc" -eq 0 ] || fail "$case: ./quorvex-core --stop ended with $stoprc: $said"
      case "$2" in
        core) grep -q "$core" <<<"$said" ;;
        start) grep -q "$start" <<<"$said" ;;
        either) grep -q "$core\|$start" <<<"$said" ;;
      esac || fail "$case: --stop said: $said"
      # The pid the script printed is the core's own, which --stop names.
      local printed
      printed=$(sed -n 's/^quorvex-core runs (pid \([0-9]*\),.*/\1/p' "$out")
      if [ -n "$printed" ]; then
        grep -q "^Stopping quorvex-core (pid $printed)$" <<<"$said" || fail "$case: the script printed pid $printed; --stop said: $said"
      fi
      ;;
  esac
}
# Checks how the run ended; $1 the folder, $2 a pattern its stop line
# matches (none for a terminal that hung up). Of a run started in a session
# of its own, nothing of that session is left either.
check_stopped() {
  [ "$rc" -eq 0 ] || fail "$case: start-core.sh ended with $rc"
  [ -z "$2" ] || grep -Eq "^($2)"$'\r?$' "$out" || fail "$case: no line saying where it stopped ($2)"
  grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
  [ -z "$(leftovers "$1")" ] || fail "$case: left running: $(leftovers "$1")"
  if [ -n "${session:-}" ]; then
    [ -z "$(session_processes "$session")" ] || fail "$case: left of the run: $(session_processes "$session")"
    session=""
  fi
  echo "$case: stopped"
}
# The line of a run stopped before its core was started, at step $1, by the
# stop $2: `--stop`'s request ("core") is named as such, any other is a
# signal.
before_start() {
  local by="a signal"
  [ "${2:-}" = core ] && by='\./quorvex-core --stop'
  echo "stopped by $by before quorvex-core was started, while $1; nothing runs"
}
# Once the core may run, --stop reaches it through its lock (a signal) or,
# before the core holds it, through the run's request.
by_either='(a signal|\./quorvex-core --stop)'

# A stop while the installation is laid out: taken once it is whole.
# folder | signal
layouts=("$inst|term" "$work/layout-int|int")
for row in "${layouts[@]}"; do
  IFS='|' read -r dir how <<<"$row"
  case="$how while it lays the installation out"
  start_held layout "$dir"
  wait_held layout
  send_stop "$how"
  wait_end "$case"
  grep -q "^== Starting quorvex-core" "$out" && fail "$case: the core was started"
  for f in "HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora" demo-credentials quorvex_postgres.dat ignition.ini; do
    [ -s "$dir/$f" ] || fail "$case: the layout was left without $f"
  done
  check_stopped "$dir" "$(before_start "laying out the installation")"
done

# The core's first start cut short as it makes its cluster: the start after
# it finishes the set-up (the cluster, the database and its schema) and
# serves, below.
case="term while the first start makes the cluster"
start
deadline=$(( $(date +%s) + 600 ))
until grep -qs "Creating postgres database cluster for the first time" "$inst/data/logs/core.log"; do
  runs || fail "$case: start-core.sh ended before the core made its cluster"
  [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before the core made its cluster"
  sleep 0.05
done
send_stop term
wait_end "$case"
grep -q "^quorvex-core stopped with exit code 0$" "$out" || fail "$case: the core did not end with 0"
check_stopped "$inst" "stopped by a signal while quorvex-core was starting"

start
wait_answered "the core answered"

echo "the core answered after ${SECONDS} s"
grep -q "^  REST address:   http://127.0.0.1:[0-9]*$" "$out" || fail "no REST address printed"
grep -q "^  Administrator:  admin$" "$out" || fail "no administrator printed"
grep -q "^  Password:       ..*$" "$out" || fail "no password printed"
grep -Eq "^  API key:        [0-9A-F]{36} " "$out" || fail "no API key of the system's form printed"
mapfile -t calls < <(grep "^  curl " "$out")
[ "${#calls[@]}" -eq 3 ] || fail "expected three curl lines, found ${#calls[@]}"

# Each line as printed, with the HTTP code written after the body.
run() {
  bash -c "$1 -w '\n%{http_code}'"
}
check() {
  local name=$1 line=$2 test=$3 answer code body
  answer=$(run "$line") || fail "$name: curl failed: $line"
  code=${answer##*$'\n'}
  body=${answer%$'\n'*}
  [ "$code" = 200 ] || fail "$name answered $code: $body"
  "$py" -c "import json, sys; d = json.loads(sys.argv[1]); sys.exit(0 if ($test) else 1)" "$body" \
    || fail "$name: unexpected answer: $body"
  echo "$name: 200"
}
check "list zones" "${calls[0]}" 'isinstance(d, list) and any(z.get("name") == "Any" for z in d)'
created=$(sed -n 's/.*"name": "\([^"]*\)".*/\1/p' <<<"${calls[1]}")
[ -n "$created" ] || fail "no zone name in the create line: ${calls[1]}"
check "create a zone" "${calls[1]}" "d.get('name') == '$created' and isinstance(d.get('id'), int)"
check "export" "${calls[2]}" \
  "'$created' in [z.get('name') for z in d['config']['policy.zone.zone']['items']] and 'schema-version' in d"

# The check below would see them: the core, its nginx and its cluster.
running=$(leftovers)
for what in "quorvex-core" "nginx: master process" "postgres"; do
  grep -qF -- "$what" <<<"$running" || fail "no $what of the installation found running: $running"
done

kill -INT %%
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "start-core.sh ended with $rc after SIGINT"
grep -q "quorvex-core stopped with exit code 0" "$out" || fail "the core did not end with exit code 0"
# The core has stopped nginx and the cluster before it ended.
left=$(leftovers)
[ -z "$left" ] || fail "left running: $left"
for f in quorvex-core quorvex-migrate-db quorvex-upgrade-db-v2 extensions/libdbpg.so extensions/libauth.so; do
  [ -f "$inst/$f" ] && [ ! -L "$inst/$f" ] || fail "$inst/$f is not a copy of the build's"
done

# Before the core is started: the step under way ends, then the run.
# `--stop` sees the run from its first step: the run locks the installation
# folder before its folder checks.
# step | what the line calls it | the stops
pre=(
  "folders|checking the folders|term int core"
  "copy|copying the programs|term int core"
  "port|choosing the REST port|term int core"
)
for row in "${pre[@]}"; do
  IFS='|' read -r step words hows <<<"$row"
  for how in $hows; do
    case="$how while $words"
    start_held "$step"
    wait_held "$step"
    send_stop "$how" start
    wait_end "$case"
    grep -q "^== Starting quorvex-core" "$out" && fail "$case: the core was started"
    check_stopped "$inst" "$(before_start "$words" "$how")"
  done
done

# From the launch on the core may run: the stop reaches it however it is
# sent, and whatever a wait of the script then meets (a cluster shutting
# down under psql) is the stop's doing.
# step | what --stop reaches | the stops | the line that says where it stopped
ended_early="quorvex-core ended on the signal before it had started anything"
while_starting="stopped by $by_either while quorvex-core was starting"
post=(
  "launch|start|term int core|stopped by $by_either before quorvex-core was started, while starting it; nothing runs"
  "starting|either|term int core|$ended_early|$while_starting"
  "admin|core|term int core|$while_starting"
  "key|core|term int core|$while_starting"
  "answer|core|term int core|$while_starting"
  "running|core|term int core hup quit hangup|quorvex-core stopped with exit code 0"
)
for row in "${post[@]}"; do
  IFS='|' read -r step reached hows said <<<"$row"
  for how in $hows; do
    case="$how while $step"
    if [ "$how" = hangup ]; then start_on_terminal "$step"; else start_held "$step"; fi
    wait_held "$step"
    send_stop "$how" "$reached"
    wait_end "$case"
    if [ "$how" = hangup ]; then
      # Nothing is said on a terminal that hung up.
      check_stopped "$inst" ""
      continue
    fi
    if [ "$step" = launch ]; then
      grep -q "^quorvex-core stopped" "$out" && fail "$case: a core that was not started was said to have stopped"
    else
      grep -q "^quorvex-core stopped with exit code 0$" "$out" || fail "$case: the core did not end with 0"
    fi
    if [ "$step" = running ]; then
      grep -Eq "^$while_starting$" "$out" && fail "$case: a run that answered was said to be starting"
    fi
    check_stopped "$inst" "$said"
  done
done

# `./quorvex-core --stop` just after the script says it starts the core,
# unheld: the core may or may not hold its lock yet.
case="--stop just after the core is started"
start_held ""
wait_line "^== Starting quorvex-core" "it started the core"
send_stop core either
wait_end "$case"
check_stopped "$inst" "$ended_early|$while_starting"

# A stop while a wait's psql hangs, as one held by a server that accepts and
# never answers: a stand-in in PATH that never ends once the core has its
# database. The run ends it with the waits; nothing of the run's session
# outlives the run.
fake="$work/fake-bin"
mkdir -p "$fake"
real_psql=$(command -v psql)
cat >"$fake/psql" <<SH
#!/bin/sh
case " \$* " in
  *" -d postgres "*) exec "$real_psql" "\$@" ;;
esac
echo hangs >>"\$FAKE_PSQL_LOG"
exec sleep 600
SH
chmod 755 "$fake/psql"
case="term while a wait's psql hangs"
PATH="$fake:$PATH" FAKE_PSQL_LOG="$work/psql.log" start_held ""
for _ in $(seq 1 3000); do grep -qs hangs "$work/psql.log" && break; runs || break; sleep 0.1; done
grep -qs hangs "$work/psql.log" || fail "$case: the waits did not ask the stand-in"
send_stop term
wait_end "$case"
check_stopped "$inst" "$while_starting"

# nginx killed under a running core: the core's stop causes ERROR lines of
# its own after the cause; the script names the cause, from the stop line.
start
wait_answered "the core answered again"
master=$(leftovers | grep -F "nginx: master process" | cut -d' ' -f1 | head -n 1)
[ -n "$master" ] || fail "no nginx master of the installation: $(leftovers)"
kill -KILL "$master"
wait_end "nginx killed"
[ "$rc" -eq 1 ] || fail "nginx killed: start-core.sh ended with $rc"
grep -q "^why it stopped: \[ERROR *\] .*(core\.main) Core stopped.*REST frontend stopped, exitCode: '9'.*nginx ended on signal 9 (SIGKILL).*\[msgid: 7296\]$" "$out" \
  || fail "nginx killed: the stop line is not the reason given"
grep -qF "its log: $inst/data/logs/core.log" "$out" || fail "nginx killed: the log is not named"
[ -z "$(leftovers)" ] || fail "nginx killed: left running: $(leftovers)"
echo "nginx killed: said why"

settings="$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
cp "$settings" "$work/settings.good"
# name | change to the settings file | the reason it prints | the file it names
failures=(
  "an address that is no IP address|sed -i 's/^restaddress=.*/restaddress=localhost/' \"\$settings\"|why it stopped: \\[ERROR *\\] .*Core stopped.*Invalid address: localhost|its log: $inst/data/logs/core.log"
  "a key the core does not know|printf 'no_such_key=1\\n' >>\"\$settings\"|why it stopped: ERROR: Unknown keys in config: logger/no_such_key (in $inst/HKEY_LOCAL_MACHINE.Software.Korvan.Velmora)$|its console: $inst/data/logs/core-console.log"
)
for row in "${failures[@]}"; do
  IFS='|' read -r case change reason named <<<"$row"
  cp "$work/settings.good" "$settings"
  eval "$change"
  start
  wait_end "$case"
  [ "$rc" -eq 1 ] || fail "$case: start-core.sh ended with $rc"
  grep -q "^quorvex-core stopped with exit code 1$" "$out" || fail "$case: no exit code line"
  grep -q -- "$reason" "$out" || fail "$case: no reason line: $(cat "$out")"
  grep -qF "$named" "$out" || fail "$case: the file is not named"
  [ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
  echo "$case: said why"
done

# A stored REST port the script cannot use is named, and nothing starts.
cp "$work/settings.good" "$settings"
for value in 70000 http; do
  case="stored restport=$value"
  sed -i "s/^restport=.*/restport=$value/" "$settings"
  start
  wait_end "$case"
  [ "$rc" -eq 1 ] || fail "$case: start-core.sh ended with $rc"
  grep -qF "restport=$value in section [global] of $settings is no port from 1 to 65535" "$out" \
    || fail "$case: the value is not named"
  grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
  grep -q "^== Starting quorvex-core" "$out" && fail "$case: the core was started"
  [ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
  echo "$case: named"
done
echo "PASSED after ${SECONDS} s"
