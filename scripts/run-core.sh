#!/usr/bin/env bash
# Installs what is needed, builds into build-run/, and runs the core
# (quorvex-core) in the foreground on a local installation of its own, with
# its own PostgreSQL cluster and nginx on 127.0.0.1.
#
#   bash scripts/run-core.sh [--dir <folder>] [--port <REST port>]
#
# --dir   the installation (default ./demo-core at the top of the tree); a
#         second run reuses it.
# --port  the REST port (default: the last run's when free, else a free one).
#
# Once the core answers it prints the REST address, the administrator's
# name, password and API key, and three curl lines to try. The steps after
# the build are scripts/start-core.sh's, whose --help says more.
#
# Ctrl-C, SIGTERM (what scripts should send), SIGHUP or Ctrl-\ stops it: it
# ends with 0, says where it stopped and leaves nothing running. The build
# is cut short, the packages are not (dpkg stopped halfway leaves them half
# configured): that stop is taken once they are installed. A stop in its
# first fraction of a second ends it by the signal (128 + its number);
# started with & from another script, a SIGINT then is lost, and a SIGQUIT
# at any moment (docs/operations.md, "A stop in the first moments").
#
# Exit codes: 0 stopped, or --help; 2 a command line it cannot use; a
# failed install, configure or build step's own code, after "ERROR: <step>
# failed with exit code N; nothing runs"; else scripts/start-core.sh's
# (docs/configuration.md, "Exit codes"). More: docs/operations.md.
set -euo pipefail

# SIGINT ignored since the start, as a script started with & from another
# has it, cannot be trapped: run again with it restored. Read by the shell
# itself, which starts nothing for it.
sigignored=0
while read -r key value; do
  if [ "$key" = SigIgn: ]; then sigignored=$value; fi
done <"/proc/$$/status"
if (( 16#$sigignored & 2 )) && env --default-signal=INT true 2>/dev/null; then
  exec env --default-signal=INT bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")/.." && pwd)

# Checked before the long steps: a typo should not cost a build. A folder
# is taken from where the command was given, its links left as they are for
# scripts/start-core.sh to check.
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    --dir)
      [ $# -ge 2 ] || { echo "$1 needs a folder" >&2; exit 2; }
      case "$2" in /*) dir=$2 ;; *) dir="$(pwd -P)/$2" ;; esac
      args+=(--dir "$dir"); shift 2 ;;
    --port) [ $# -ge 2 ] || { echo "$1 needs a number" >&2; exit 2; }; args+=(--port "$2"); shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
cd "$here"
build_dir=build-run
. "$here/scripts/build-env.sh"

# Each step runs as a job of this shell, which waits for it and hands a
# stop on, once. Once its trap is set the shell starts no command
# substitution, where bash may drop a trapped signal. A job is signalled
# through bash's job table (kill %?name), never by its number: bash, its
# parent, skips a process that has ended, whose pid may be anybody's by
# then.
stopped=0
signals=0
job=""
cut=1
words=""
# A line on a terminal that may have hung up: a write that fails ends nothing.
say() { printf '%s\n' "$*" 2>/dev/null || true; }
on_stop() {
  if [ "$stopped" = 0 ] && [ "$cut" = 0 ] && [ -n "$job" ]; then
    say "stopping once $words has ended: cut short, dpkg would leave packages half configured"
  fi
  stopped=1
  signals=$((signals + 1))
  if [ "$cut" = 1 ] && [ -n "$job" ]; then kill -TERM "$job" 2>/dev/null || true; fi
}
trap on_stop INT TERM HUP QUIT

# Begins a step: $1 the job spec of the command about to be started, $2
# what it does in words, $3 1 when a stop cuts it short, 0 when it is let
# end. A stop before it ends the script here.
begin() {
  if [ "$stopped" = 1 ]; then
    say "stopped by a signal before $2; nothing runs"
    exit 0
  fi
  job=$1 words=$2 cut=$3
}
# Waits for the step's job (pid $1) to end and sets rc. A wait that a
# signal ends early (its trap counts it, and hands the stop on) is waited
# again; one that has ended tells the same status each time.
follow() {
  local pid=$1 seen
  # A stop taken as the job was started had nobody to hand it to.
  if [ "$stopped" = 1 ] && [ "$cut" = 1 ]; then kill -TERM "$job" 2>/dev/null || true; fi
  while :; do
    seen=$signals
    rc=0
    wait "$pid" || rc=$?
    if [ "$signals" = "$seen" ]; then break; fi
  done
  job=""
}
# The end of a step: at a stop, whatever the step said, the script ends
# with 0; else a step that failed ends it with its code, said after
# whatever the step's own program said last.
end_step() {
  if [ "$stopped" = 1 ]; then
    say "stopped by a signal while $words; nothing runs"
    exit 0
  fi
  if [ "$rc" -ne 0 ]; then
    say "ERROR: $words failed with exit code $rc; nothing runs" >&2
    exit "$rc"
  fi
}

echo "== Installing what is needed (scripts/install-deps.sh)"
begin '%?install-deps' "installing what is needed" 0
# In a session of its own: a Ctrl-C in the terminal must not reach apt or
# dpkg either.
setsid bash scripts/install-deps.sh &
follow "$!"
end_step

echo "== Building into build-run/ (scripts/build.sh)"
begin '%?configure' "configuring the build" 1
"${configure[@]}" -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCH=OFF &
follow "$!"
end_step
begin '%?compile' "building" 1
"${compile[@]}" &
follow "$!"
end_step

begin '%?start-core' "starting quorvex-core (scripts/start-core.sh)" 1
bash scripts/start-core.sh --build "$here/build-run" "${args[@]}" &
follow "$!"
# start-core.sh says how it ended; it ends on a signal itself only when the
# signal came before it could take it, before it had started anything.
if [ "$stopped" = 1 ] && { [ "$rc" -eq 143 ] || [ "$rc" -eq 130 ]; }; then
  say "stopped by a signal before quorvex-core was started; nothing runs"
  exit 0
fi
exit "$rc"
