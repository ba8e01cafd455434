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
#           when it is free, else a free one).
#
# The first run writes the settings file, the connection-information file of
# a local PostgreSQL cluster (through quorvex-postgres-info) and ignition.ini
# with an administrator "admin" whose password is drawn at random. The core
# then creates and starts its own cluster, creates the database, starts nginx
# and takes the administrator from ignition.ini. No route of the system hands
# out API keys, so this script draws one as the system does (36 characters of
# 0-9A-F, as vrk::rest::UserFeature::generateApiKey) and stores it in the
# administrator's row of setup.users. Once the core answers with that key it
# prints the REST address, the administrator's name, password and API key and
# three curl lines, and waits. Ctrl-C (SIGINT) or SIGTERM stops the core, which
# stops nginx and its cluster, and the script ends with the core's exit code;
# when that is not 0 it also prints why the core stopped (the core's "Core
# stopped" line, or what it printed when it stopped before opening its log)
# and where its log is. A signal that comes before the core is started ends
# the script there with 0, once the installation's files are whole; nothing
# is left running.
#
# Scripts and supervisors stop it with SIGTERM. A script started with & from
# another non-interactive script gets SIGINT ignored, which bash can neither
# trap nor reset; this one then runs itself again with SIGINT restored
# (env --default-signal), so SIGINT stops it too, but one that arrives before
# that, in its first milliseconds, is lost.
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
set -euo pipefail

# Two processes: this one, the front, only relays stop signals to the run, a
# second bash on this script that does the work. bash may drop a trapped
# signal that arrives as it starts a command substitution, which the run
# does all the time: the front starts none once its trap is set, and says
# the signal again until the run has ended. The run ignores SIGINT (as an &
# child of a script does), so a Ctrl-C, which the terminal sends to every
# program of the script, reaches it only through the front, as SIGTERM, and
# none of its programs is cut short by it.
if [ -z "${VRK_START_CORE_RUN:-}" ]; then
  # SIGINT ignored since the start cannot be trapped: run again with it
  # restored. Read by the shell itself, which starts nothing for it.
  sigignored=0
  while read -r key value; do
    if [ "$key" = SigIgn: ]; then sigignored=$value; fi
  done <"/proc/$$/status"
  if (( 16#$sigignored & 2 )) && env --default-signal=INT true 2>/dev/null; then
    exec env --default-signal=INT bash "$0" "$@"
  fi
  stop=0
  run=""
  relay() {
    stop=1
    if [ -n "$run" ]; then kill -TERM "$run" 2>/dev/null || true; fi
  }
  trap relay INT TERM
  VRK_START_CORE_RUN=1 bash "$0" "$@" &
  run=$!
  if [ "$stop" = 1 ]; then relay; fi
  while :; do
    # Once stopped, said again every half second until the run has ended:
    # a wait would hold the front until the next signal, and the run
    # ignores the ones that come while it lays the installation out.
    if [ "$stop" = 1 ] && kill -0 "$run" 2>/dev/null; then
      relay
      sleep 0.5
      continue
    fi
    rc=0
    wait "$run" || rc=$?
    kill -0 "$run" 2>/dev/null || break
  done
  # The run ends on SIGTERM only before it has started the core.
  if [ "$stop" = 1 ] && [ "$rc" -eq 143 ]; then
    echo "stopped by a signal before quorvex-core was started; nothing runs"
    rc=0
  fi
  exit "$rc"
fi
unset VRK_START_CORE_RUN

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}

here=$(cd "$(dirname "$0")/.." && pwd)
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
if [ -n "$port" ] && ! [[ "$port" =~ ^[0-9]+$ && "$port" -ge 1 && "$port" -le 65535 ]]; then
  echo "--port must be a number from 1 to 65535" >&2
  exit 2
fi
for tool in curl psql python3 setsid flock; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# Debian's own interpreter starts in a tenth of the time of a wrapper in PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# Follows a path as given, one name at a time from / (a relative one from
# the current folder), and prints where it leads, links resolved. $1 says
# what the path is for; as root every folder on the way must belong to root
# and be closed to other accounts' writes unless it is sticky, and every
# link on the way must be root's:
#   dir    the installation; the folders above it must also let others
#          pass; what is missing is left for this script to make
#   make   the same, making what is missing (mode 0755) one folder at a time
#   build  the build folder, which must exist
#   file   a program in the build folder: root's, closed to others' writes
# A refusal names the folder or link and ends the script with 1.
walk_path() {
  "$py" - "$1" "$2" "$(id -u)" <<'PY'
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
if [ "$(id -u)" -eq 0 ]; then walk_path dir "$inst" >/dev/null || exit 1; fi
build=$(walk_path build "$build") || exit 1
core="$build/src/tools/core/quorvex-core"
infotool="$build/src/tools/postgres_info/quorvex-postgres-info"
migrate="$build/src/tools/migrate_db/quorvex-migrate-db"
upgrade="$build/src/tools/upgrade_db_v2/quorvex-upgrade-db-v2"
dbpg="$build/extensions/libdbpg.so"
auth="$build/extensions/libauth.so"
for f in "$core" "$infotool" "$migrate" "$upgrade" "$dbpg" "$auth"; do
  walk_path file "$f" >/dev/null || exit 1
done
inst=$(walk_path make "$inst") || exit 1

settings="$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora"
# Only for this script: the secrets it printed and the database's address,
# since the connection-information file is enciphered and the ignition file
# loses the password once it has been read.
state="$inst/demo-credentials"
corelog="$inst/data/logs/core.log"
# The core holds it while it runs (quorvex-core --help).
corelock="$inst/run/quorvex-core.lock"

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_free() {
  "$py" -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
# One value of the settings file (section, key), empty when absent.
ini_get() {
  "$py" - "$settings" "$1" "$2" <<'PY'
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
ini_set() {
  "$py" - "$settings" "$1" "$2" "$3" <<'PY'
import sys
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
open(path, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY
}
state_get() { grep -m1 "^$1=" "$state" | cut -d= -f2-; }

# --- The installation ------------------------------------------------------

# Held until this script ends; not handed to the core, whose own lock is
# its run-time folder's. Two runs started together cannot both lay out the
# folder, nor can one replace the program of the other's core.
exec {instlock}<"$inst"
if ! flock -n "$instlock"; then
  echo "another start-core.sh runs on $inst; stop it first" >&2
  exit 1
fi
# Again now that the folder exists: in a sticky folder such as /tmp another
# account may have made it, or a link of that name, before this run did.
if [ "$(id -u)" -eq 0 ]; then walk_path dir "$inst" >/dev/null || exit 1; fi

if [ -f "$corelock" ] && ! flock -n "$corelock" true; then
  holder=$(head -c 32 "$corelock" | tr -dc '0-9')
  echo "quorvex-core already runs on $inst (pid ${holder:-unknown}); stop it first (kill -INT ${holder:-<pid>})" >&2
  exit 1
fi

if [ ! -f "$settings" ] || [ ! -f "$state" ]; then
  if [ -e "$inst" ] && [ -n "$(ls -A "$inst" 2>/dev/null)" ]; then
    echo "$inst exists but holds no installation of this script; remove it or choose another --dir" >&2
    exit 1
  fi
  # Whole or not at all: a SIGTERM waits for the end of the layout, and the
  # front says it again.
  trap '' TERM
  echo "== Laying out a new installation in $inst"
  mkdir -p "$inst/data/logs" "$inst/run" "$inst/extensions"
  chmod 755 "$inst" "$inst/data"
  # A configured run-time folder must be private.
  chmod 700 "$inst/run"

  pgport=$(free_port)
  pgpassword=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  # Letters of both cases, a digit and a sign, whatever policy is set later.
  adminpassword="Qv-$(head -c 18 /dev/urandom | base64 | tr -d '/+=')7"
  # The rule of vrk::rest::UserFeature::generateApiKey: 36 of 0-9A-F.
  apikey=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')
  closedport=$(free_port)

  (
    umask 077
    cat > "$state" <<STATE
admin_name=admin
admin_password=$adminpassword
api_key=$apikey
pg_port=$pgport
pg_user=quorvex
pg_password=$pgpassword
STATE
  )

  cat > "$settings" <<INI
[General]
InstallationFolder=$inst

[global]
restaddress=127.0.0.1
restport=0

[internal]
data_directory=$inst/data
runtime_directory=$inst/run
nginxprefix=$inst/nginx/
nginxlibrarypath=$inst/nginx-lib
included_rest_config=$inst/none-*.conf
updateurl=http://127.0.0.1:$closedport/

[logger]
logfile=$corelog
loglevel=info
INI

  # A local server: the core creates the cluster in data/pg_data on its first
  # start and starts and stops it with itself; postgres_first_setup makes it
  # create the database's schema.
  printf '{"host":"127.0.0.1","port":%s,"user":"quorvex","password":"%s","type":"local","instance_name":"demo","postgres_first_setup":true,"upgrade_v2_status":true}' \
    "$pgport" "$pgpassword" | "$infotool" "$inst"

  # Read once the database is ready; the core then removes the password.
  (
    umask 077
    cat > "$inst/ignition.ini" <<IGNITION
eula=true

[user]
name=admin
password=$adminpassword
email=admin@localhost
IGNITION
  )
  chmod 600 "$inst/ignition.ini"
  trap - TERM
  first_run=1
else
  echo "== Reusing the installation in $inst"
  first_run=0
fi

adminname=$(state_get admin_name)
adminpassword=$(state_get admin_password)
apikey=$(state_get api_key)
pgport=$(state_get pg_port)
pguser=$(state_get pg_user)
pgpassword=$(state_get pg_password)

# Copied, never linked: what the core runs stays as it was checked above,
# whatever later happens to the build folder; the program finds its tools
# beside its own file. A fresh copy each run brings a new build in.
cp --remove-destination "$core" "$inst/quorvex-core"
cp --remove-destination "$migrate" "$inst/quorvex-migrate-db"
cp --remove-destination "$upgrade" "$inst/quorvex-upgrade-db-v2"
cp --remove-destination "$dbpg" "$inst/extensions/libdbpg.so"
cp --remove-destination "$auth" "$inst/extensions/libauth.so"

restport=$port
if [ -z "$restport" ]; then
  restport=$(ini_get global restport)
  if [ -z "$restport" ] || [ "$restport" = 0 ] || ! port_free "$restport"; then restport=$(free_port); fi
elif ! port_free "$restport"; then
  echo "port $restport on 127.0.0.1 is in use" >&2
  exit 1
fi
ini_set global restport "$restport"
if ! port_free "$pgport"; then
  echo "warning: the cluster's port $pgport is in use; the core will fail if that is not this installation's server" >&2
fi

# --- Running the core --------------------------------------------------------

corepid=""
signalled=0
handed=0
# From here on SIGTERM (from the front) stops the core, once.
on_signal() {
  signalled=1
  if [ -n "$corepid" ] && [ "$handed" = 0 ]; then
    handed=1
    kill -INT "$corepid" 2>/dev/null || true
  fi
}
trap on_signal TERM
# Whatever ends this script early takes the core along, which takes nginx
# and its cluster along.
cleanup() {
  if [ -n "$corepid" ] && kill -0 "$corepid" 2>/dev/null; then
    kill -TERM "$corepid" 2>/dev/null || true
    for _ in $(seq 1 1200); do kill -0 "$corepid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$corepid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

url="http://127.0.0.1:$restport"
code() {
  curl -s -o /dev/null --max-time 10 -w '%{http_code}' "$@" 2>/dev/null || true
}
# The core's connect time limit (docs/configuration.md): a port that accepts
# and never answers must not hold this script either.
psql_db() {
  PGCONNECT_TIMEOUT=10 PGPASSWORD="$pgpassword" psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" \
    -U "$pguser" "$@"
}
failed() {
  echo "$1; the end of its log ($corelog):" >&2
  tail -n 30 "$corelog" >&2 2>/dev/null || true
  exit 1
}
# Waits until the condition holds, the core ends or $1 seconds pass.
wait_until() {
  local limit=$1 what=$2 deadline
  shift 2
  deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    if [ "$signalled" = 1 ]; then return 1; fi
    if ! kill -0 "$corepid" 2>/dev/null; then
      echo "quorvex-core ended while $what" >&2
      finish
    fi
    [ "$(date +%s)" -lt "$deadline" ] || failed "quorvex-core did not get there within $limit s ($what)"
    sleep 0.5
  done
}

started=$(date +%s)
consolelog="$inst/data/logs/core-console.log"
# Where this run's lines begin: an earlier run's ERROR is no reason for this one's end.
logstart=$(stat -c %s "$corelog" 2>/dev/null || echo 0)
consolestart=$(stat -c %s "$consolelog" 2>/dev/null || echo 0)
[ "$first_run" = 1 ] && echo "== Starting quorvex-core: the first start creates the cluster and the database" \
                     || echo "== Starting quorvex-core"
# In a session of its own, so that a Ctrl-C in the terminal reaches this
# script alone, which hands it on: nginx and the cluster must not get it
# before the core does. SIGINT as the core expects it, not ignored as here.
(cd "$inst" && exec env --default-signal=INT setsid ./quorvex-core >>"$consolelog" 2>&1 {instlock}<&-) &
corepid=$!
# A signal taken before the line above had nobody to hand it to.
if [ "$signalled" = 1 ]; then on_signal; fi

normal_mode() { [ "$(code "$url/admin/schema")" = 403 ]; }
admin_stored() {
  dbname=$(psql_db -d postgres -c "SELECT datname FROM pg_database WHERE datname LIKE 'tessarine_core%' ORDER BY 1 LIMIT 1" 2>/dev/null) \
    && [ -n "$dbname" ] \
    && [ "$(psql_db -d "$dbname" -c "SELECT count(*) FROM setup.users WHERE name = '$adminname' AND directory_id = 1" 2>/dev/null)" = 1 ]
}
key_works() { [ "$(code -H "apikey: $apikey" "$url/admin/config/zone")" = 200 ]; }

# This run's lines of a file from a byte offset on; all of it when the
# file is shorter now (rotated).
run_lines() {
  local file=$1 start=$2
  [ -f "$file" ] || return 0
  [ "$(stat -c %s "$file")" -ge "$start" ] || start=0
  tail -c +"$((start + 1))" "$file"
}
# Why the core ended ($1: its exit code). The last line it logs names the
# reason ("Core stopped", 7296); the ERROR lines before it may be no more
# than what the stop itself caused. A core refused before it opened its log
# printed the reason as its one "ERROR: " line; a killed core left neither.
report_failure() {
  local line rc=$1
  line=$(run_lines "$corelog" "$logstart" | grep -a '(core\.main) Core stopped.*\[msgid: 7296\]' | tail -n 1) || true
  if [ -n "$line" ]; then
    echo "why it stopped: $line" >&2
    echo "its log: $corelog" >&2
    return
  fi
  line=$(run_lines "$consolelog" "$consolestart" | grep -a '^ERROR: ' | tail -n 1) || true
  if [ -n "$line" ]; then
    echo "why it stopped: $line" >&2
  else
    line=$(run_lines "$consolelog" "$consolestart" | grep -av '^[[:space:]]*$' | tail -n 1) || true
    if [ "$rc" -gt 128 ]; then echo "it was ended by signal $((rc - 128))" >&2; fi
    echo "it said nothing of why it stopped; the last line it printed: ${line:-(none)}" >&2
    if [ -f "$corelog" ]; then echo "its log: $corelog" >&2; fi
  fi
  echo "its console: $consolelog" >&2
}

# Waits for the core to end and ends with its exit code.
finish() {
  local rc=0
  while kill -0 "$corepid" 2>/dev/null; do wait "$corepid" || true; done
  # A wait cut short by a signal ends with 128 + its number; the shell keeps
  # the core's own exit status for the next wait.
  wait "$corepid" || rc=$?
  corepid=""
  if [ "$signalled" = 1 ] && [ "$rc" -eq 130 ]; then
    # The signal came before the core had set its handler, which it does
    # before it starts anything: it ended at once and nothing else ran.
    echo "quorvex-core ended on the signal before it had started anything"
    rc=0
  fi
  echo "quorvex-core stopped with exit code $rc"
  [ "$rc" -eq 0 ] || report_failure "$rc"
  exit "$rc"
}

wait_until 900 "starting" normal_mode || finish
wait_until 300 "storing the administrator of ignition.ini" admin_stored || finish
psql_db -d "$dbname" -c "UPDATE setup.users SET api_key = '$apikey' WHERE name = '$adminname' AND directory_id = 1" >/dev/null \
  || [ "$signalled" = 1 ] || failed "the API key could not be stored"
# The start's own ignition pass reloads nginx; an answer then is no answer.
wait_until 300 "answering with the API key" key_works || finish

cat <<EOF

quorvex-core runs (pid $corepid, ready in $(( $(date +%s) - started )) s); its log is $corelog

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

finish
