# An installation of the built core for the whole-program benchmarks, in a
# folder of its own removed at exit: its tools linked in, free 127.0.0.1
# ports, a local cluster the core makes at its first start.
#
#   bench_name=startup core_loglevel=info
#   source "$here/bench/tools/core/installation.sh"   # needs here and build
#
# Leaves core, inst, pgdata, corelog, restport, pgport, bindir, as_account
# and free_port to the caller, and corepid for it to fill: the exit stops
# that core, the cluster and a left nginx.

core="$build/src/tools/core/quorvex-core"
infotool="$build/src/tools/postgres_info/quorvex-postgres-info"
migrate="$build/src/tools/migrate_db/quorvex-migrate-db"
upgrade="$build/src/tools/upgrade_db_v2/quorvex-upgrade-db-v2"
for f in "$core" "$infotool" "$migrate" "$upgrade" "$build/extensions/libdbpg.so" "$build/extensions/libauth.so"; do
  [ -e "$f" ] || { echo "build the project first: $f is missing" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

bindir=$(pg_config --bindir)
account=${VRK_PG_ACCOUNT:-postgres}
# setpriv rather than runuser: no PAM session, whose cost would be counted
# on PostgreSQL's side.
as_account() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid="$account" --regid="$account" --init-groups -- "$@"; else "$@"; fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

work=$(mktemp -d /tmp/vrk-core-$bench_name-bench.XXXXXX)
# The cluster's account and nginx's workers pass through it.
chmod 755 "$work"
inst="$work/inst"
pgdata="$inst/data/pg_data"
corelog="$inst/data/logs/core.log"
corepid=""
cleanup() {
  if [ -n "$corepid" ] && kill -0 "$corepid" 2>/dev/null; then
    kill -TERM "$corepid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$corepid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$corepid" 2>/dev/null || true
  fi
  [ -d "$pgdata" ] && as_account "$bindir/pg_ctl" -D "$pgdata" -m immediate stop >/dev/null 2>&1 || true
  # An nginx left behind by a killed core: only the one with our prefix.
  local p
  for p in $(pgrep -f "nginx: master process .* -p $inst/nginx/ " || true); do kill -QUIT "$p" 2>/dev/null || true; done
  if [ -n "${VRK_BENCH_KEEP_LOG:-}" ]; then cp "$corelog" "$VRK_BENCH_KEEP_LOG" 2>/dev/null || true; fi
  # The account a root core made for this installation's nginx workers.
  if [ "$(id -u)" -eq 0 ] && [ -d "$inst/nginx" ]; then
    local workers
    workers=$(getent passwd | awk -F: -v c="quorvex nginx workers of $(realpath "$inst/nginx")" '$5 == c { print $1 }')
    if [ -n "$workers" ]; then
      userdel --force "$workers" >/dev/null 2>&1 || true
      rm -f "/run/quorvex-nginx-workers-$workers.lock"
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

restport=$(free_port)
agentport=$(free_port)
pgport=$(free_port)
# A port of this machine where nothing listens: the update downloader's
# fetches fail here instead of leaving the machine.
closedport=$(free_port)
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

mkdir -p "$inst/data/logs" "$inst/run" "$inst/extensions"
chmod 700 "$inst/run"
# The program looks for its tools beside its own file, links resolved.
cp "$core" "$inst/quorvex-core"
ln -s "$migrate" "$inst/quorvex-migrate-db"
ln -s "$upgrade" "$inst/quorvex-upgrade-db-v2"
ln -s "$build/extensions/libdbpg.so" "$inst/extensions/libdbpg.so"
ln -s "$build/extensions/libauth.so" "$inst/extensions/libauth.so"

cat > "$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora" <<INI
[General]
InstallationFolder=$inst
[global]
restaddress=127.0.0.1
restport=$restport
address=127.0.0.1
port=$agentport
[internal]
data_directory=$inst/data
runtime_directory=$inst/run
nginxprefix=$inst/nginx/
nginxlibrarypath=$inst/nginx-lib
included_rest_config=$inst/none-*.conf
updateurl=http://127.0.0.1:$closedport/
[logger]
logfile=$corelog
loglevel=$core_loglevel
INI
# A local server: the core creates the cluster on its first start, and
# starts and stops it with itself.
printf '{"host":"127.0.0.1","port":%s,"user":"vrk_super","password":"%s","type":"local","instance_name":"bench1","postgres_first_setup":true,"upgrade_v2_status":true}' \
  "$pgport" "$password" | "$infotool" "$inst"
