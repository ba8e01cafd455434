#!/usr/bin/env bash
# scripts/run-core.sh, the README's first command, stopped at each of its
# moments: while it installs the packages (started from the & of a script,
# which ignores SIGINT, as well), while it configures and while it builds
# (Ctrl-C and a terminal's hangup too),
# and at the hand-over to scripts/start-core.sh. Each stop ends it with exit
# code 0, a line saying where it stopped and nothing left running; the
# package step is let end rather than cut short, and the build is. Then a
# whole run serves and Ctrl-C stops it.
#
# The real scripts run in a tree of the test's own, whose build-run/ leads
# to the test build. What would change this machine or take minutes is a
# stand-in found first in PATH: apt-get, dpkg, dpkg-query, systemctl, sudo,
# cmake and ninja. Each writes what it was asked to a log, and the one that
# the case names (FAKE_HOLD) holds there: apt-get until the test lets it
# go, cmake and ninja until a signal ends them, as the real ones end; or
# the one FAKE_FAIL names ends at once with FAKE_FAIL_CODE.
#
#   bash tests/tools/core/run_core_stops_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
out="$work/run-core.out"
calls="$work/calls"
runner=run-core.sh

tree="$work/tree"
mkdir -p "$tree/scripts"
for f in run-core.sh build-env.sh install-deps.sh start-core.sh start-core; do
  cp -R "$here/scripts/$f" "$tree/scripts/$f"
done
ln -s "$build" "$tree/build-run"

fake="$work/fake-bin"
mkdir "$fake"
# A stand-in: logs its name and arguments, then runs $2 (bash).
stand_in() {
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$FAKE_CALLS"\n%s\n' "$1" "$2" >"$fake/$1"
  chmod 755 "$fake/$1"
}
# Held until the test lets it go; a signal is written down, not obeyed.
stand_in apt-get '
if [ "$1" = install ] && [ "${FAKE_HOLD:-}" = packages ]; then
  trap "echo \"apt-get got a signal\" >>\"\$FAKE_CALLS\"" TERM INT HUP
  echo "held at packages" >>"$FAKE_CALLS"
  for ((i = 0; i < 6000; i++)); do [ -e "$FAKE_DIR/release" ] && break; sleep 0.1; done
  echo "apt-get ended" >>"$FAKE_CALLS"
fi
exit 0'
stand_in dpkg-query '
for p; do :; done
[ "$p" = "${FAKE_MISSING:-}" ] && printf "install ok not-installed" || printf "install ok installed"'
stand_in dpkg 'exit 0'
stand_in systemctl 'exit 0'
stand_in sudo 'exec "$@"'
# cmake's configure and ninja end on SIGTERM or SIGHUP, after the command
# under way.
for tool in cmake ninja; do
  step=$([ "$tool" = cmake ] && echo configure || echo build)
  stand_in "$tool" "
if [ \"\${FAKE_FAIL:-}\" = $step ]; then exit \"\$FAKE_FAIL_CODE\"; fi
if [ \"\${FAKE_HOLD:-}\" = $step ]; then
  trap 'echo \"$tool ended on a signal\" >>\"\$FAKE_CALLS\"; exit 2' TERM HUP
  echo \"held at $step\" >>\"\$FAKE_CALLS\"
  for ((i = 0; i < 6000; i++)); do sleep 0.1; done
fi
exit 0"
done

# Every process of the installation or of the stand-ins: run from the
# test's folder, or naming it.
leftovers() { product_folder_processes "$work"; }
cleanup() {
  kill -TERM %% 2>/dev/null || true
  touch "$work/release"
  product_test_end "$work" 30
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- what run-core.sh printed:" >&2
  cat "$out" >&2 || true
  echo "--- what the stand-ins were asked:" >&2
  cat "$calls" >&2 || true
  exit 1
}

# $1: "group" in a process group of its own with SIGINT as a terminal's
# foreground job has it, "background" as the & of a script starts it, with
# SIGINT ignored. The rest: environment for the stand-ins and the scripts.
# run_args: more of run-core.sh's own arguments.
run_args=()
start() {
  local how=$1
  shift
  : >"$calls"
  # Emptied before the run starts, not by it: a wait must not find the
  # last run's lines.
  : >"$out"
  rm -f "$work/release"
  if [ "$how" = group ]; then
    env PATH="$fake:$PATH" FAKE_CALLS="$calls" FAKE_DIR="$work" "$@" \
      setsid env --default-signal=INT bash "$tree/scripts/run-core.sh" --dir "$inst" "${run_args[@]}" >"$out" 2>&1 {product_guard}>&- &
  else
    env PATH="$fake:$PATH" FAKE_CALLS="$calls" FAKE_DIR="$work" "$@" \
      bash "$tree/scripts/run-core.sh" --dir "$inst" "${run_args[@]}" >"$out" 2>&1 {product_guard}>&- &
  fi
  pid=$!
  pid_start=$(process_start_time "$pid")
}
send_stop() {
  case "$1" in
    term) kill -TERM %% ;;
    int) kill -INT %% ;;
    # The group: the script is held, waiting for the stop, and leads it.
    ctrl-c) runs && kill -INT -- "-$pid" ;;
    # As a terminal that hangs up sends it: to the whole group.
    hangup) runs && kill -HUP -- "-$pid" ;;
  esac
}
check_stopped() {
  [ "$rc" -eq 0 ] || fail "$case: run-core.sh ended with $rc"
  grep -q "^$1$" "$out" || fail "$case: no line saying where it stopped ($1)"
  grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
  [ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
  echo "$case: stopped"
}

# name | how it is started | the stop | where the stand-ins hold | the line
rows=(
  "SIGINT while it installs the packages, started from the & of a script|background|int|packages|stopped by a signal while installing what is needed; nothing runs"
  "SIGTERM while it installs the packages|group|term|packages|stopped by a signal while installing what is needed; nothing runs"
  "SIGTERM while it configures the build|group|term|configure|stopped by a signal while configuring the build; nothing runs"
  "SIGTERM while it builds|group|term|build|stopped by a signal while building; nothing runs"
  "Ctrl-C while it builds|group|ctrl-c|build|stopped by a signal while building; nothing runs"
  "a hangup while it builds|group|hangup|build|stopped by a signal while building; nothing runs"
  "SIGTERM at the hand-over, as start-core.sh checks the folders|group|term|folders|stopped by a signal before quorvex-core was started, while checking the folders; nothing runs"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case how stop hold said <<<"$row"
  if [ "$hold" = folders ]; then
    start "$how" VRK_START_CORE_TEST_HOLD=folders
    wait_line "^(test hook) held at folders$" "$out"
  else
    start "$how" FAKE_HOLD="$hold" FAKE_MISSING=zip
    wait_line "^held at $hold$" "$calls"
  fi
  send_stop "$stop"
  if [ "$hold" = packages ]; then
    # Said at once; dpkg is let end before the script does.
    wait_line "^stopping once installing what is needed has ended" "$out"
    grep -q "^apt-get ended$" "$calls" && fail "$case: apt-get ended before it was let go"
    touch "$work/release"
  fi
  wait_end
  check_stopped "$said"
  case "$hold" in
    packages)
      grep -q "^apt-get got a signal$" "$calls" && fail "$case: apt-get was signalled"
      grep -q "^apt-get ended$" "$calls" || fail "$case: apt-get did not end"
      grep -q "^cmake " "$calls" && fail "$case: the build began after the stop"
      ;;
    configure | build)
      tool=$([ "$hold" = configure ] && echo cmake || echo ninja)
      grep -q "^$tool ended on a signal$" "$calls" || fail "$case: $tool was not stopped"
      [ "$hold" = configure ] && grep -q "^ninja " "$calls" && fail "$case: ninja ran after the stop"
      grep -q "== Laying out\|== Reusing" "$out" && fail "$case: start-core.sh ran after the stop"
      ;;
    folders)
      grep -q "^ninja " "$calls" || fail "$case: the build did not run before the hand-over"
      ;;
  esac
done

# A step that fails ends it with that step's own code, and so does
# start-core.sh (2: a --port it cannot use), with nothing left running.
# name | run-core.sh's arguments | environment | exit code | the line
fails=(
  "the configure step fails||FAKE_FAIL=configure FAKE_FAIL_CODE=3|3|ERROR: configuring the build failed with exit code 3; nothing runs"
  "the build fails||FAKE_FAIL=build FAKE_FAIL_CODE=4|4|ERROR: building failed with exit code 4; nothing runs"
  "start-core.sh refuses its command line|--port 0|FAKE_FAIL=none|2|--port must be a number from 1 to 65535"
)
for row in "${fails[@]}"; do
  IFS='|' read -r case given environment code said <<<"$row"
  read -r -a run_args <<<"$given"
  read -r -a environment <<<"$environment"
  start group "${environment[@]}"
  wait_end
  run_args=()
  [ "$rc" -eq "$code" ] || fail "$case: run-core.sh ended with $rc, not $code"
  grep -qF -- "$said" "$out" || fail "$case: no line saying: $said"
  [ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
  echo "$case: ended with $code"
done

# A whole run: the build cut short above is run again, and the core serves
# until Ctrl-C.
case="a whole run"
start group
wait_line "Press Ctrl-C to stop it" "$out"
grep -q "^ninja " "$calls" || fail "$case: the build was not run again"
key_answers
send_stop ctrl-c
wait_end
grep -q "^quorvex-core stopped with exit code 0$" "$out" || fail "$case: the core did not end with 0"
check_stopped "quorvex-core stopped with exit code 0"
echo "PASSED after ${SECONDS} s"
