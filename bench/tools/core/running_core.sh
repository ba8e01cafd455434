# shellcheck shell=bash
# The core of an installation (bench/tools/core/installation.sh, which this
# sources) run with an administrator whose API key the REST load uses.
#
#   bench_name=memory core_loglevel=warning
#   source "$here/bench/tools/core/running_core.sh"   # needs here and build
#   start_core; serve_admin_key; ...; stop_core
#
# Leaves what installation.sh leaves, and apikey, api_code, schema_code,
# start_core, stop_core and serve_admin_key to the caller.
# shellcheck source=installation.sh
source "$here/bench/tools/core/installation.sh"
command -v psql >/dev/null || { echo "psql is needed" >&2; exit 1; }
cat > "$inst/ignition.ini" <<INI
eula=true
[user]
name=admin
password=Ignition-Pass1
email=admin@example.org
INI
chmod 600 "$inst/ignition.ini"

apikey=0123456789abcdef0123456789abcdef0a1b

api_code() { curl -s -o /dev/null --max-time 5 -w '%{http_code}' -H "apikey: $apikey" "http://127.0.0.1:$restport$1" 2>/dev/null || true; }
schema_code() {
  curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://127.0.0.1:$restport/admin/schema" 2>/dev/null || true
}

start_core() {
  : > "$work/core.out"
  (cd "$inst" && exec ./quorvex-core >>"$work/core.out" 2>&1) &
  corepid=$!
  local deadline=$(( $(date +%s) + 600 ))
  until [ "$(schema_code)" = 403 ]; do
    kill -0 "$corepid" 2>/dev/null || { echo "quorvex-core ended; its log:" >&2; tail -n 40 "$corelog" >&2; cat "$work/core.out" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "quorvex-core did not answer" >&2; tail -n 40 "$corelog" >&2; exit 1; }
    sleep 0.05
  done
}

stop_core() {
  kill -TERM "$corepid"
  local rc=0
  wait "$corepid" || rc=$?
  corepid=""
  [ "$rc" -eq 0 ] || { echo "quorvex-core exited with $rc" >&2; tail -n 40 "$corelog" >&2; exit 1; }
}

# Once the first start has made the administrator from ignition.ini, gives
# it $apikey and waits until the core serves that key.
serve_admin_key() {
  # The cluster listens on its socket only, in its data folder.
  export PGPASSWORD=$password
  local dbname=""
  for _ in $(seq 1 600); do
    dbname=$(psql -h "$pgdata" -p "$pgport" -U vrk_super -d postgres -Atc \
      "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres', 'template0', 'template1') LIMIT 1" 2>/dev/null || true)
    if [ -n "$dbname" ] && [ "$(psql -h "$pgdata" -p "$pgport" -U vrk_super -d "$dbname" -Atc \
        "SELECT count(*) FROM setup.users WHERE name = 'admin'" 2>/dev/null || true)" = 1 ]; then
      break
    fi
    sleep 0.1
  done
  # No route hands out keys: the row is changed as an administrator would.
  psql -q -h "$pgdata" -p "$pgport" -U vrk_super -d "$dbname" -c "UPDATE setup.users SET api_key = '$apikey' WHERE name = 'admin'"
  for _ in $(seq 1 600); do [ "$(api_code /admin/config/zone)" = 200 ] && break; sleep 0.1; done
  [ "$(api_code /admin/config/zone)" = 200 ] || { echo "the administrator's key is not served" >&2; exit 1; }
}
