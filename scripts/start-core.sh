#!/usr/bin/env bash
# Lays out a local installation of the core and runs quorvex-core on it in
# the foreground, from programs that are already built. scripts/run-core.sh
# installs and builds first and then runs this; the test
# tests/tools/core/run_core_script_test.sh runs it on the test build.
#
#   bash scripts/start-core.sh --build <build folder> [--dir <folder>] [--port <REST port>]
#
# --build   the build folder whose programs and extension modules are copied
#           into the installation at each run.
# --dir     the installation (default ./demo-core); laid out on the first run,
#           reused as it is on later ones.
# --port    the REST port on 127.0.0.1 (default: the one of the last run
#           when it is free, else a free one; a stored one that is no port
#           from 1 to 65535 is named and the run ends with 1).
#
# The first run writes the settings file, the connection-information file of
# a local PostgreSQL cluster (through quorvex-postgres-info) and ignition.ini
# with an administrator "admin" whose password is drawn at random
# (scripts/lay-out.py). The layout counts only once it is whole: one cut
# short, by a signal, a SIGKILL or a power cut, is laid out again by the
# next run ("== Laying out the installation in <folder> again"). The core
# then creates and starts its own cluster, creates the database, starts nginx
# and takes the administrator from ignition.ini. No route of the system hands
# out API keys, so this script draws one as the system does (36 characters of
# 0-9A-F, as vrk::rest::UserFeature::generateApiKey) and stores it in the
# administrator's row of setup.users. Once the core answers with that key it
# prints the core's own pid (the one its lock file and `--stop` name), the
# REST address, the administrator's name, password and API key and three
# curl lines, and waits. When the core ends with an exit code other
# than 0 the script ends with that code and prints why the core stopped (the
# core's "Core stopped" line, or what it printed when it stopped before
# opening its log) and where to read more: its log, or the file that holds
# what it printed.
#
# Stopping: Ctrl-C (SIGINT), SIGTERM, a terminal that hangs up (SIGHUP),
# Ctrl-\ (SIGQUIT), or `./quorvex-core --stop` run in the installation
# folder stops it at any moment, the same way each time: the core stops
# nginx and its cluster, nothing of the installation or of the script is
# left running, and the script ends with 0 and a line that says where it
# stopped, where it still has somewhere to write it: "stopped by
# a signal before quorvex-core was started, while <step>; nothing runs",
# "quorvex-core ended on the signal before it had started anything",
# "stopped by a signal while quorvex-core was starting", or, once it ran,
# "quorvex-core stopped with exit code 0". What a step cut short by the stop
# reports (a psql that meets a stopping cluster) is no failure. A stop
# before the core is started waits for the step under way to end, so the
# installation's files stay whole. `./quorvex-core --stop` signals the core
# that holds the installation's lock; while none does (the script is still
# starting it) it leaves a stop request in the run-time folder
# (run/start-core.stop), which the script takes as it takes SIGTERM, and
# waits until the script has let go of the folder.
#
# Scripts and supervisors stop it with SIGTERM. SIGINT stops it as well,
# also when it was started with & from another non-interactive script,
# which ignores SIGINT: only a signal in its very first milliseconds, before
# its front has set its handlers, is lost (SIGINT then) or ends it at once
# (SIGTERM, exit code 143), before it has made anything. `--stop` sees a
# run once it holds the installation folder, which it takes after checking
# the folders, before its first line.
#
# One run at a time on a folder: a second one started meanwhile stops at once
# without touching it, as does a run on an installation whose core runs.
#
# As root, PostgreSQL's tools run as the account "postgres" (or
# $VRK_PG_ACCOUNT), which the core arranges; that account and nginx's workers
# must be able to pass through every folder above the installation. The
# installation folder and every folder above it must belong to root and be
# closed to other accounts' writes, or be sticky as /tmp is: an account that
# could rename an entry there could put its own nginx in place of ours, which
# the core runs as root. The build folder and every folder above it, down to
# each program, follow the same rule, and the programs themselves must be
# root's and closed to other accounts' writes. Both paths are checked as
# given, link by link, before anything is made: a symbolic link on the way
# must be root's too (one in a folder others may change is refused with that
# folder), else the account that made it would choose where the
# installation is laid out or which programs root runs.
#
# Test hook: VRK_START_CORE_TEST_HOLD=<step> holds the run at the start of
# that step until a stop has reached it (120 s at the most), printing
# "(test hook) held at <step>", so that a test aims its stop at a step
# rather than at a time. Steps: folders, layout, copy, port (the run before
# the core is started; held until the run has the stop), launch (the
# core's holder, scripts/stop-relay.py, before it starts the core; held
# until the stop reaches it, and the core is then not started), starting,
# admin, key, answer (the waits for the core's answers; held until the core
# has logged the stop). VRK_START_CORE_TEST_HOLD=layout-<point> holds the
# layout at a point inside it for a test to cut it short there
# (scripts/lay-out.py lists them).
set -euo pipefail

# Three processes hold a run, none of them a shell that relays signals to
# another (which loses some: bash may drop a trapped signal that comes as it
# starts a command substitution) nor one that signals a pid it kept (which
# may be anybody's once its process has ended). scripts/stop-relay.py, the
# front, runs this script again as the run, which does the work, holds it
# through a pidfd and hands every stop on to it as SIGTERM, again every half
# second until the run has taken it, and takes the stop request of `--stop`
# (see above) the same way. The run ignores SIGINT, SIGHUP and SIGQUIT, so that
# a Ctrl-C or a hangup, which the terminal sends to every program of the
# script, reaches it only through the front, and none of its programs is
# cut short by it. The run
# starts the core through stop-relay.py too, which never ends on a signal,
# so the run always learns how the core ended, and reaches it through
# bash's job table (kill %?name), which skips a process that has ended.
if [ -z "${VRK_START_CORE_RUN:-}" ]; then
  py=/usr/bin/python3
  [ -x "$py" ] || py=$(command -v python3) || { echo "python3 is needed (bash scripts/install-deps.sh)" >&2; exit 1; }
  # Ignored until the front has set its handler: Python turns a SIGINT
  # during its own start into a traceback.
  trap '' INT
  exec "$py" "$(dirname "$0")/stop-relay.py" run "$0" "$@"
fi
unset VRK_START_CORE_RUN

# The run is one function, read whole before any of it runs: bash 5.2 may
# run a trap while it parses the script's next command, and a stop said
# again meanwhile (the front says it every half second) then cuts the
# parse of a command substitution short ("unexpected EOF while looking for
# matching `)'"), which ends the run with 2 instead of a stop.
run() {
# From here on a stop is taken between two commands and acted on at the
# next step (stop_point); once the core is launched it is handed to the
# core each time it comes.
signalled=0
launched=0
core_job='%?quorvex-core'
# The front says a stop again until the run has taken it (stop-relay.py).
stoptaken=${VRK_START_CORE_STOP_TAKEN:-}
unset VRK_START_CORE_STOP_TAKEN
if [ -z "$stoptaken" ]; then echo "run scripts/start-core.sh itself" >&2; exit 2; fi
# What a command printed is read from a file in the front's own folder, made
# for this run, never through a command substitution: bash 5.2's shell of one
# runs a trap that a stop left pending as it reads the command, which cuts
# the read short ("unexpected EOF while looking for matching `)'"), and the
# substitution ends with 2; the front says every stop again.
scratch=${stoptaken%/*}
capfile="$scratch/output"
on_signal() {
  signalled=1
  if [ -n "$stoptaken" ]; then : >"$stoptaken" 2>/dev/null || true; fi
  if [ "$launched" = 1 ]; then kill -TERM "$core_job" 2>/dev/null || true; fi
}
trap on_signal TERM

# What a command prints, without its last newline, in the variable $1.
capture() {
  local into=$1
  shift
  "$@" >"$capfile" || return
  IFS= read -r -d '' "$into" <"$capfile" || true
  printf -v "$into" '%s' "${!into%$'\n'}"
}
# The size of file $2 in bytes, 0 when there is none, in the variable $1.
file_size() {
  stat -c %s "$2" >"$capfile" 2>/dev/null || echo 0 >"$capfile"
  read -r "$1" <"$capfile"
}

# A line of the run's end, on a terminal that may have hung up: a write
# that fails ends nothing.
say() { printf '%s\n' "$*" 2>/dev/null || true; }

# What the run does now, for the line of a stop.
step="reading its arguments"
stop_point() {
  if [ "$signalled" = 1 ]; then
    say "stopped by a signal before quorvex-core was started, while $step; nothing runs"
    exit 0
  fi
}
# Ends the step before it (at a stop, there) and begins the step $1, $2 in
# words; the test hook holds the run there until the stop has come.
begin_step() {
  stop_point
  step=$2
  if [ "${VRK_START_CORE_TEST_HOLD:-}" = "$1" ]; then
    echo "(test hook) held at $1"
    local i
    for ((i = 0; i < 1200 && signalled == 0; i++)); do sleep 0.1; done
  fi
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}

# In a shell of its own: the run's own folder stays as it was.
project_folder() (
  folder=${0%/*}
  [ "$folder" != "$0" ] || folder=.
  cd -- "$folder/.." && pwd
)
capture here project_folder
build=""
inst="$here/demo-core"
port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --dir) inst=${2:?--dir needs a folder}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "--build <build folder> is required (see --help)" >&2; exit 2; }
# A port from 1 to 65535, given or stored; $1 is tested.
is_port() { [[ "$1" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$1))" -ge 1 ] && [ "$((10#$1))" -le 65535 ]; }
if [ -n "$port" ] && ! is_port "$port"; then
  echo "--port must be a number from 1 to 65535" >&2
  exit 2
fi
for tool in curl psql python3 flock; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# The holder of the core (see the front above).
relay="$here/scripts/stop-relay.py"
# Debian's own interpreter starts in a tenth of the time of a wrapper in PATH.
# Each snippet first gives SIGPIPE its default, and SIGINT unless it came
# ignored: a stop that closes the pipe it writes to, or a Ctrl-C, ends it
# quietly, without a traceback.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

begin_step folders "checking the folders"
walk_path() {
  "$py" - "$1" "$2" "$EUID" <<'PY'
import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.default_int_handler: signal.signal(signal.SIGINT, signal.SIG_DFL)
import os, pwd, stat, sys
role, given, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
judge = uid == 0
os.umask(0o022)
advice = ("Choose another folder, e.g. --dir /var/tmp/quorvex-demo" if role in ("dir", "make")
          else "Choose a build folder that only root may change")

def refuse(path, reason):
    print(f"{path} {reason}. {advice}", file=sys.stderr)
    sys.exit(1)

def account(st):
    try:
        return pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        return str(st.st_uid)

def mode(st):
    return format(stat.S_IMODE(st.st_mode), "o")

def check_folder(path, st, last):
    if st.st_uid != 0:
        refuse(path, f"belongs to the account {account(st)}, not to root: it could put its own programs in place of those the core runs as root")
    if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
        refuse(path, f"can be written by other accounts (mode {mode(st)}) and is not sticky: they could rename what the core runs as root")
    # The cluster's account and nginx's workers open files below the
    # installation, whose own mode is set when it is laid out.
    if role in ("dir", "make") and not last and not st.st_mode & 0o001:
        refuse(path, f"does not let other accounts pass (mode {mode(st)}): PostgreSQL's account and nginx's workers could not reach {given}")

def check_file(path, st):
    if not stat.S_ISREG(st.st_mode):
        refuse(path, "is not a regular file")
    if st.st_uid != 0:
        refuse(path, f"belongs to the account {account(st)}, not to root: it could replace a program the core runs as root")
    if st.st_mode & 0o022:
        refuse(path, f"can be written by other accounts (mode {mode(st)}): they could replace a program the core runs as root")

todo = (given if given.startswith("/") else os.getcwd() + "/" + given).split("/")
current = "/"
if judge:
    check_folder("/", os.lstat("/"), False)
links = 0
while todo:
    name = todo.pop(0)
    if name in ("", "."):
        continue
    if name == "..":
        current = os.path.dirname(current)
        continue
    path = os.path.join(current, name)
    last = all(rest in ("", ".") for rest in todo)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        if role == "dir":
            break
        if role != "make":
            print(f"build the project first: {given} is missing", file=sys.stderr)
            sys.exit(1)
        try:
            os.mkdir(path, 0o755)
        except FileExistsError:
            pass  # made meanwhile by someone else: judged below
        except OSError as error:
            print(f"cannot make {path}: {error.strerror}", file=sys.stderr)
            sys.exit(1)
        st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        if judge and st.st_uid != 0:
            refuse(path, f"is a symbolic link that belongs to the account {account(st)}, not to root: that account chose where it leads")
        links += 1
        if links > 40:
            refuse(given, "has too many symbolic links on the way")
        target = os.readlink(path)
        if target.startswith("/"):
            current = "/"
        todo = target.split("/") + todo
        continue
    if stat.S_ISDIR(st.st_mode):
        if judge:
            check_folder(path, st, last)
    elif role == "file" and last:
        if judge:
            check_file(path, st)
    else:
        refuse(path, "is not a folder")
    current = path
print(current)
PY
}

# Before anything is made, so that nothing is made in another account's
# folder and nothing of another account's is copied in.
if [ "$EUID" -eq 0 ]; then walk_path dir "$inst" >/dev/null || exit 1; fi
capture build walk_path build "$build" || exit 1
core="$build/src/tools/core/quorvex-core"
infotool="$build/src/tools/postgres_info/quorvex-postgres-info"
migrate="$build/src/tools/migrate_db/quorvex-migrate-db"
upgrade="$build/src/tools/upgrade_db_v2/quorvex-upgrade-db-v2"
dbpg="$build/extensions/libdbpg.so"
auth="$build/extensions/libauth.so"
for f in "$core" "$infotool" "$migrate" "$upgrade" "$dbpg" "$auth"; do
  walk_path file "$f" >/dev/null || exit 1
done
capture inst walk_path make "$inst" || exit 1

settings="$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
# Only for this script: the secrets it printed and the database's address,
# since the connection-information file is enciphered and the ignition file
# loses the password once it has been read.
state="$inst/demo-credentials"
corelog="$inst/data/logs/core.log"
# The core holds it while it runs (quorvex-core --help).
corelock="$inst/run/quorvex-core.lock"

free_port() {
  "$py" -c 'import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.default_int_handler: signal.signal(signal.SIGINT, signal.SIG_DFL)
import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# $1 is a port (is_port).
port_free() {
  "$py" -c 'import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.default_int_handler: signal.signal(signal.SIGINT, signal.SIG_DFL)
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except (OSError, OverflowError, ValueError):
    sys.exit(1)' "$1"
}
# One value of the settings file (section, key), empty when absent.
ini_get() {
  "$py" - "$settings" "$1" "$2" <<'PY'
import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.default_int_handler: signal.signal(signal.SIGINT, signal.SIG_DFL)
import sys
path, section, key = sys.argv[1:]
current = None
for line in open(path, encoding="utf-8"):
    line = line.strip()
    if line.startswith("[") and line.endswith("]"):
        current = line[1:-1]
    elif current == section and line.split("=", 1)[0].strip() == key:
        print(line.split("=", 1)[1].strip().strip('"'))
        break
PY
}
# Sets one value in the settings file, leaving every other line as it is.
# The file is replaced whole: a run cut short leaves the old one or the new.
ini_set() {
  "$py" - "$settings" "$1" "$2" "$3" <<'PY'
import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.default_int_handler: signal.signal(signal.SIGINT, signal.SIG_DFL)
import os, stat, sys, tempfile
path, section, key, value = sys.argv[1:]
lines = open(path, encoding="utf-8").read().splitlines()
current, done, out = None, False, []
for line in lines:
    text = line.strip()
    if text.startswith("[") and text.endswith("]"):
        if current == section and not done:
            out.append(f"{key}={value}")
            done = True
        current = text[1:-1]
    elif current == section and not done and text.split("=", 1)[0].strip() == key:
        line, done = f"{key}={value}", True
    out.append(line)
if not done:
    if current != section:
        out.append(f"[{section}]")
    out.append(f"{key}={value}")
mode = stat.S_IMODE(os.stat(path).st_mode)
fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".settings.")
try:
    with os.fdopen(fd, "w", encoding="utf-8") as new:
        new.write("\n".join(out) + "\n")
        new.flush()
        os.fsync(new.fileno())
    os.chmod(temporary, mode)
    os.replace(temporary, path)
except BaseException:
    os.unlink(temporary)
    raise
PY
}
state_get() { grep -m1 "^$1=" "$state" | cut -d= -f2-; }

# --- The installation ------------------------------------------------------

# Held until this script ends; not handed to the core, whose own lock is
# its run-time folder's, nor to anything else the run starts. Two runs
# started together cannot both lay out the folder, nor can one replace the
# program of the other's core.
exec {instlock}<"$inst"
if ! flock -n "$instlock"; then
  echo "another start-core.sh runs on $inst; stop it first" >&2
  exit 1
fi
# Again now that the folder exists: in a sticky folder such as /tmp another
# account may have made it, or a link of that name, before this run did.
if [ "$EUID" -eq 0 ]; then walk_path dir "$inst" >/dev/null || exit 1; fi

if [ -f "$corelock" ] && ! flock -n "$corelock" true; then
  holder=""
  read -r -n 32 holder <"$corelock" || true
  holder=${holder//[^0-9]/}
  echo "quorvex-core already runs on $inst (pid ${holder:-unknown}); stop it first: cd $inst && ./quorvex-core --stop" >&2
  exit 1
fi

# Laid out whole or not at all (scripts/lay-out.py): its mark stays until
# the last file is on the disk, and a folder that still holds it is laid
# out again.
layoutmark="$inst/start-core.layout-under-way"
if [ -e "$layoutmark" ] || [ -L "$layoutmark" ] || [ ! -f "$settings" ] || [ ! -f "$state" ]; then
  redo=0
  if [ -e "$layoutmark" ] || [ -L "$layoutmark" ]; then
    redo=1
  elif capture entries ls -A -- "$inst" 2>/dev/null && [ -n "$entries" ]; then
    echo "$inst exists but holds no installation of this script; remove it or choose another --dir" >&2
    exit 1
  fi
  # Whole or not at all: a stop is acted on once the layout is done.
  begin_step layout "laying out the installation"
  if [ "$redo" = 1 ]; then
    say "== Laying out the installation in $inst again: the last layout was cut short"
  else
    say "== Laying out a new installation in $inst"
  fi
  "$py" "$here/scripts/lay-out.py" "$inst" "$infotool" || exit 1
  first_run=1
else
  say "== Reusing the installation in $inst"
  first_run=0
fi

# Where `./quorvex-core --stop` asks this run to stop while no core holds
# the installation's lock (it needs the settings, and so the installation):
# told to the front, which takes the request.
if [ -n "${VRK_START_CORE_FRONT_FD:-}" ]; then
  echo "$inst/run/start-core.stop" >&"$VRK_START_CORE_FRONT_FD" || true
  exec {VRK_START_CORE_FRONT_FD}>&-
  unset VRK_START_CORE_FRONT_FD
fi

capture adminname state_get admin_name
capture adminpassword state_get admin_password
capture apikey state_get api_key
capture pgport state_get pg_port
capture pguser state_get pg_user
capture pgpassword state_get pg_password

begin_step copy "copying the programs"
# Copied, never linked: what the core runs stays as it was checked above,
# whatever later happens to the build folder; the program finds its tools
# beside its own file. A fresh copy each run brings a new build in.
# Each is written aside and renamed into place: `./quorvex-core --stop`
# run meanwhile finds the last program or the new one, whole.
copy_in() {
  cp --remove-destination "$1" "$2.new"
  mv -f "$2.new" "$2"
}
copy_in "$core" "$inst/quorvex-core"
copy_in "$migrate" "$inst/quorvex-migrate-db"
copy_in "$upgrade" "$inst/quorvex-upgrade-db-v2"
copy_in "$dbpg" "$inst/extensions/libdbpg.so"
copy_in "$auth" "$inst/extensions/libauth.so"

begin_step port "choosing the REST port"
restport=$port
if [ -z "$restport" ]; then
  capture restport ini_get global restport
  # The script's own key, which it writes at each run; one changed by hand
  # to what is no port is named rather than passed over.
  if [ -n "$restport" ] && [ "$restport" != 0 ] && ! is_port "$restport"; then
    echo "restport=$restport in section [global] of $settings is no port from 1 to 65535; correct it, set it to 0 for a free port, or give --port" >&2
    exit 1
  fi
  if [ -z "$restport" ] || [ "$restport" = 0 ] || ! port_free "$restport"; then capture restport free_port; fi
elif ! port_free "$restport"; then
  echo "port $restport on 127.0.0.1 is in use" >&2
  exit 1
fi
ini_set global restport "$restport"
if ! port_free "$pgport"; then
  echo "warning: the cluster's port $pgport is in use; the core will fail if that is not this installation's server" >&2
fi
stop_point

# --- Running the core --------------------------------------------------------

url="http://127.0.0.1:$restport"
# What the waits for the core's answers run (curl, psql, sleep) is a job of
# theirs, waited for there, so that a stop ends it with them (ready_work);
# what it prints goes to $waitout.
waitout="$inst/run/start-core.waits"
# The HTTP status of a request, in http_code ("000" when none came).
code() {
  http_code=000
  curl -s -o /dev/null --max-time 10 -w '%{http_code}' "$@" >"$waitout" 2>/dev/null &
  wait "$!" || true
  read -r http_code <"$waitout" || true
}
# The core's connect time limit (docs/configuration.md): a port that accepts
# and never answers must not hold this script either.
psql_db() {
  PGCONNECT_TIMEOUT=10 PGPASSWORD="$pgpassword" psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" \
    -U "$pguser" "$@" &
  wait "$!"
}
pause() {
  sleep "$1" &
  wait "$!"
}
# The time in seconds, without a process: the waits start none they do not wait for.
now() { printf -v "$1" '%(%s)T' -1; }

now started
consolelog="$inst/data/logs/core-console.log"
# What the core's relay and the waits for its answers leave as they end.
# bash's `wait` loses the end of a job that comes as a trapped signal cuts
# the wait short, or tells a wrong status for it, and every stop is trapped
# here: once a stop has come, these say what a wait may never learn.
corestatus="$inst/run/start-core.core-ended"
answered="$inst/run/start-core.answered"
waitsended="$inst/run/start-core.waits-ended"
rm -f "$corestatus" "$answered" "$waitsended" "$waitout"
# Where this run's lines begin: an earlier run's ERROR is no reason for this one's end.
file_size logstart "$corelog"
file_size consolestart "$consolelog"

# This run's lines of a file from a byte offset on; all of it when the
# file is shorter now (rotated).
run_lines() {
  local file=$1 start=$2 size
  [ -f "$file" ] || return 0
  file_size size "$file"
  [ "$size" -ge "$start" ] || start=0
  tail -c +"$((start + 1))" "$file"
}
# Whether the core has logged a stop signal in this run. It does so as the
# signal comes, before it stops anything, so whatever a step of this script
# meets afterwards (a refused connection, a cluster shutting down) is the
# stop's doing.
stop_logged() {
  run_lines "$corelog" "$logstart" | grep -a '(core\.main) Stop signal received.*\[msgid: 7293\]' >/dev/null
}
# The last of this run's lines of file $2 (from byte $3 on) that grep picks
# with the other arguments, in the variable $1; empty when none.
last_line() {
  local into=$1 file=$2 start=$3
  shift 3
  run_lines "$file" "$start" | grep -a "$@" | tail -n 1 >"$scratch/line" || true
  printf -v "$into" '%s' ""
  IFS= read -r "$into" <"$scratch/line" || true
}
# Why the core ended ($1: its exit code). The last line it logs names the
# reason ("Core stopped", 7296); the ERROR lines before it may be no more
# than what the stop itself caused. A core refused before it opened its log
# printed the reason as its one "ERROR: " line; a killed core left neither.
report_failure() {
  local line rc=$1
  last_line line "$corelog" "$logstart" '(core\.main) Core stopped.*\[msgid: 7296\]'
  if [ -n "$line" ]; then
    echo "why it stopped: $line" >&2
    echo "its log: $corelog" >&2
    return
  fi
  last_line line "$consolelog" "$consolestart" '^ERROR: '
  if [ -n "$line" ]; then
    echo "why it stopped: $line" >&2
  else
    last_line line "$consolelog" "$consolestart" -v '^[[:space:]]*$'
    if [ "$rc" -gt 128 ]; then echo "it was ended by signal $((rc - 128))" >&2; fi
    echo "it said nothing of why it stopped; the last line it printed: ${line:-(none)}" >&2
    if [ -f "$corelog" ]; then echo "its log: $corelog" >&2; fi
  fi
  echo "its console: $consolelog" >&2
}

# The waits for the core's answers run beside the core as a job of their
# own (ready_work), so that this shell only waits for whichever ends first
# and hands every stop to the core at once. A wait whose time is up ends
# the job with a code of its own, which failure_of puts in words.
failure_of() {
  case "$1" in
    10) echo "quorvex-core did not get there within 900 s (starting)" ;;
    11) echo "quorvex-core did not get there within 300 s (storing the administrator of ignition.ini)" ;;
    12) echo "the API key could not be stored" ;;
    13) echo "quorvex-core did not get there within 300 s (answering with the API key)" ;;
    *) echo "the wait for quorvex-core's answers ended with $1" ;;
  esac
}
# Waits until the condition holds or $1 seconds pass.
wait_until() {
  local deadline time
  now deadline
  deadline=$((deadline + $1))
  shift
  until "$@"; do
    now time
    [ "$time" -lt "$deadline" ] || return 1
    pause 0.5
  done
}
# The test hook within the waits: held until the core has logged the stop.
ready_hold() {
  if [ "${VRK_START_CORE_TEST_HOLD:-}" = "$1" ]; then
    echo "(test hook) held at $1"
    local i
    for ((i = 0; i < 1200; i++)); do stop_logged && return 0; pause 0.1; done
  fi
}
normal_mode() { code "$url/admin/schema"; [ "$http_code" = 403 ]; }
admin_stored() {
  local count=""
  dbname=""
  psql_db -d postgres -c "SELECT datname FROM pg_database WHERE datname LIKE 'tessarine_core%' ORDER BY 1 LIMIT 1" \
    >"$waitout" 2>/dev/null || return 1
  read -r dbname <"$waitout" || true
  [ -n "$dbname" ] || return 1
  psql_db -d "$dbname" -c "SELECT count(*) FROM setup.users WHERE name = '$adminname' AND directory_id = 1" \
    >"$waitout" 2>/dev/null || return 1
  read -r count <"$waitout" || true
  [ "$count" = 1 ]
}
key_works() { code -H "apikey: $apikey" "$url/admin/config/zone"; [ "$http_code" = 200 ]; }
ready_work() {
  # A stop (ready_job below) ends what the waits run now and waits for its
  # end, so that nothing of theirs outlives them; said again meanwhile, it
  # changes nothing.
  trap 'trap "" TERM; kill -TERM %% 2>/dev/null; wait; exit 143' TERM
  # However they end; a job whose end a wait lost stays "running" in bash's
  # table for good.
  trap 'printf "%s\n" "$?" >"$waitsended"' EXIT
  # Its own, beside the run's.
  capfile="$scratch/waits-output"
  ready_hold starting
  wait_until 900 normal_mode || exit 10
  ready_hold admin
  wait_until 300 admin_stored || exit 11
  ready_hold key
  # What psql says counts only when no stop came meanwhile.
  if ! psql_db -d "$dbname" -c "UPDATE setup.users SET api_key = '$apikey' WHERE name = '$adminname' AND directory_id = 1" \
    2>"$waitout" >/dev/null; then
    local said=""
    IFS= read -r -d '' said <"$waitout" || true
    stop_logged || echo "psql: ${said%$'\n'}" >&2
    exit 12
  fi
  ready_hold answer
  # The start's own ignition pass reloads nginx; an answer then is no answer.
  wait_until 300 key_works || exit 13
  # The core's own pid, as its lock file and `--stop` name it: it answered,
  # so it holds the lock and has written its pid there.
  local lockpid="" time
  read -r -n 32 lockpid <"$corelock" || true
  lockpid=${lockpid//[^0-9]/}
  now time
  # A terminal that hung up meanwhile takes no lines; the run still answered.
  cat <<EOF 2>/dev/null || true

quorvex-core runs (pid ${lockpid:-unknown}, ready in $((time - started)) s); its log is $corelog

  REST address:   $url
  Administrator:  $adminname
  Password:       $adminpassword
  API key:        $apikey   (send it in the header "apikey")

Try it:
  curl -s -H 'apikey: $apikey' $url/admin/config/zone
  curl -s -H 'apikey: $apikey' -H 'Content-Type: application/json' -d '{"name": "lab", "networks": ["10.0.0.0/8"]}' $url/admin/config/zone
  curl -s -H 'apikey: $apikey' $url/admin/export

Press Ctrl-C to stop it.
EOF
  : >"$answered"
}
ready_job='%?ready_work'

# Whether the core's relay has left its exit status (in corerc).
core_status() {
  [ -s "$corestatus" ] || return 1
  corerc=""
  read -r corerc <"$corestatus" || true
}
# Whether the core's relay has ended, and with what (relayrc): its own end
# says how the core ended only when it left no status file (killed outright).
relayended=0
relayrc=0
# Whether the job of pid $1 still runs, as bash's job table has it. A wait
# that a trapped stop cuts short may lose a job's end, and `wait -n` then
# never tells it; the table mostly does, but may keep such a job "running"
# for good, so the relay and the waits each leave a file as they end, and
# that file is asked first.
job_runs() {
  local pid
  jobs -rp >"$capfile"
  while read -r pid; do
    if [ "$pid" = "$1" ]; then return 0; fi
  done <"$capfile"
  return 1
}
# Waits for the core's end, saying the stop to it every half second (its
# relay may have been starting, with SIGTERM still ignored): its exit code
# in corerc. Once a stop has come, only the relay's status file says how the
# core ended: a wait that a trapped stop cuts short may lose the relay's end
# or tell a wrong status. The relay leaves the file before it ends, so the
# loop ends with the relay; a relay killed outright left none, and its own
# end is all there is to tell.
wait_core() {
  while :; do
    if core_status; then return; fi
    if [ "$relayended" = 1 ] || ! job_runs "$corepid"; then
      # Left just before it ended, or never.
      if core_status; then return; fi
      if [ "$relayended" = 0 ]; then relay_gone; fi
      corerc=$relayrc
      return
    fi
    kill -TERM "$core_job" 2>/dev/null || true
    sleep 0.5 {instlock}<&- &
    wait -n "$corepid" "$!" 2>/dev/null || true
  done
}
# The relay's end, should the run's loop not have learnt it: what bash kept
# of it.
relay_gone() {
  relayended=1
  relayrc=0
  wait "$corepid" 2>/dev/null || relayrc=$?
}
# Ends the waits for the core's answers, with what they run: the stop is
# said again every half second until they have ended (the waits' shell may
# have been starting a command substitution, where bash drops a trapped
# signal).
readyended=0
end_waits() {
  while [ "$readyended" = 0 ] && [ ! -s "$waitsended" ] && job_runs "$readypid"; do
    kill -TERM "$ready_job" 2>/dev/null || true
    sleep 0.5 {instlock}<&- &
    wait -n "$readypid" "$!" 2>/dev/null || true
  done
  readyended=1
}
# Whatever ends this script early takes the core along, which takes nginx
# and its cluster along; the waits for its answers end with it, and with
# them what they run.
coreended=0
cleanup() {
  if [ "$launched" = 1 ]; then end_waits; fi
  if [ "$launched" = 1 ] && [ "$coreended" = 0 ]; then wait_core; fi
  # The half-second sleeps of the loops above too, so that nothing of this
  # script outlives it.
  until wait; do :; done
  rm -f "$waitout"
}
trap cleanup EXIT

failed() {
  echo "$1; the end of its log ($corelog):" >&2
  tail -n 30 "$corelog" >&2 2>/dev/null || true
  exit 1
}

# Ends the run with the core's exit code ($1), saying how it ended.
ready=running
finish() {
  local rc=$1
  coreended=1
  if [ "$ready" = running ]; then
    # Whether it had answered, should the waits have ended meanwhile: a
    # job that has ended is not signalled. Its file says whether it had,
    # since a stop may cut the wait short as it ends.
    end_waits
    if [ -e "$answered" ]; then ready=done; fi
  fi
  if [ "$rc" -eq 143 ] || [ "$rc" -eq 130 ]; then
    # Ended by SIGTERM or SIGINT itself: the signal came before the core
    # had set its handler, which it does before it starts anything, or
    # before the core was even started. Nothing else ran.
    say "quorvex-core ended on the signal before it had started anything"
    rc=0
  elif [ "$rc" -eq 0 ] && [ "$ready" != done ]; then
    # The core ends with 0 only after a stop signal.
    say "stopped by a signal while quorvex-core was starting"
  fi
  say "quorvex-core stopped with exit code $rc"
  [ "$rc" -eq 0 ] || report_failure "$rc"
  exit "$rc"
}

[ "$first_run" = 1 ] && say "== Starting quorvex-core: the first start creates the cluster and the database" \
                     || say "== Starting quorvex-core"
# Held by stop-relay.py, which starts the core in a session of its own: a
# Ctrl-C in the terminal reaches this script, which hands it on, and nginx
# and the cluster must not get it before the core does. The relay starts
# with SIGTERM ignored, so that no signal ends it before it has set its
# handler: one that comes meanwhile is lost, and the front says it again.
# The core's is the only job whose text names it.
trap '' TERM
(cd "$inst" && exec "$py" "$relay" core "$consolelog" "$corestatus" ./quorvex-core) {instlock}<&- &
corepid=$!
launched=1
trap on_signal TERM
# A stop taken before the line above had nobody to hand it to.
if [ "$signalled" = 1 ]; then on_signal; fi
ready_work {instlock}<&- &
readypid=$!

# Until the core ends: the end of its relay or of the waits for its
# answers. Neither ends on a signal, so `wait -n` learns of both (it passes
# over a job that a signal ended); a stop's trap ends the wait early and
# hands the stop to the core. From the first stop on, a wait may lose an
# end or tell a wrong status: the rest is wait_core's, which reads the
# relay's status file.
while :; do
  if [ "$signalled" = 1 ]; then
    wait_core
    finish "$corerc"
  fi
  ended=""
  rc=0
  if [ "$ready" = running ]; then
    wait -n -p ended "$corepid" "$readypid" 2>/dev/null || rc=$?
  else
    wait -n -p ended "$corepid" 2>/dev/null || rc=$?
  fi
  if [ "${ended:-}" = "$corepid" ]; then
    relayended=1
    relayrc=$rc
  elif [ "${ended:-}" = "$readypid" ]; then
    readyended=1
  fi
  # A stop came during the wait: what it told is not to be trusted.
  if [ "$signalled" = 1 ]; then continue; fi
  if [ "${ended:-}" = "$corepid" ]; then finish "$rc"; fi
  if [ "${ended:-}" = "$readypid" ]; then
    if [ "$rc" -eq 0 ]; then
      ready=done
    elif stop_logged; then
      # Cut short by the stop: the core is stopping, and its end says the rest.
      ready=stopped
    else
      capture why failure_of "$rc"
      failed "$why"
    fi
  elif [ -z "${ended:-}" ] && [ "$rc" -eq 127 ]; then
    # Nothing left to wait for: the relay was killed (SIGKILL), which bash
    # counts apart; its status file, if it left one, says the rest.
    relay_gone
    wait_core
    finish "$corerc"
  fi
done
}
run "$@"
