#!/usr/bin/env bash
# Installs what is needed, builds, and runs the data normalizer on a local
# installation of its own (default: ./demo-installation, or the folder given):
#   1. settings and a connection-information file of type local;
#   2. a first normalizer run creates and starts the local cluster (the
#      product database does not exist yet, so that run ends with 1);
#   3. the migration program creates the database and its schema, and sample
#      rows holding broken escapes are stored;
#   4. the normalizer repairs them and ends with 0.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh
BUILD_DIR=build-run bash scripts/build.sh -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCH=OFF
bin="$here/build-run/src/tools"

inst=$(realpath -m "${1:-$here/demo-installation}")
data="$inst/data"
if [ -d "$data/pg_data" ]; then
  # A previous demo's server may still run; stop it before starting afresh.
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "${VRK_PG_ACCOUNT:-postgres}" -- "$(pg_config --bindir)/pg_ctl" -D "$data/pg_data" -m fast stop >/dev/null 2>&1 || true
  else
    "$(pg_config --bindir)/pg_ctl" -D "$data/pg_data" -m fast stop >/dev/null 2>&1 || true
  fi
fi
rm -rf "$inst"
mkdir -p "$data/logs"
# The cluster runs as an unprivileged account, which must reach its folder.
chmod 755 "$inst" "$data"

# Only the name of the cluster's socket: it listens on no TCP port.
port=$(python3 -c 'import random; print(random.randint(20000, 29999))')
password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')

cat > "$inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora" <<INI
[General]
InstallationFolder=$inst

[global]
restaddress=127.0.0.1
restport=8008

[internal]
data_directory=$data
INI

printf '{"host":"127.0.0.1","port":%s,"user":"quorvex","password":"%s","type":"local"}' "$port" "$password" \
  | "$bin/postgres_info/quorvex-postgres-info" "$inst"

echo "== First run: the normalizer creates and starts the local cluster"
(cd "$inst" && "$bin/data_normalizer/quorvex-data-normalizer") || true

echo "== Starting the cluster for the schema and the sample rows"
pgctl() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "${VRK_PG_ACCOUNT:-postgres}" -- "$(pg_config --bindir)/pg_ctl" -D "$data/pg_data" "$@"
  else
    "$(pg_config --bindir)/pg_ctl" -D "$data/pg_data" "$@"
  fi
}
pgctl -l "$data/pg_data/demo-server.log" -w start >/dev/null

(cd "$inst" && "$bin/migrate_db/quorvex-migrate-db")

export PGPASSWORD="$password"
# The product's connect time limit (docs/configuration.md).
export PGCONNECT_TIMEOUT=10
# The cluster listens on its Unix socket alone, in the folder the programs
# find and prove (scripts/start-core/cluster.py); its port names the socket.
socket=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import cluster
folder = cluster.socket_folder(sys.argv[2]); why = cluster.unproven(folder)
sys.exit(f"ERROR: {why}") if why else print(folder)' "$here/scripts/start-core" "$data/pg_data")
psql=(psql -X -q -v ON_ERROR_STOP=1 -h "$socket" -p "$port" -U quorvex)
dbname=$("${psql[@]}" -d postgres -Atc "SELECT datname FROM pg_database WHERE datname LIKE 'tessarine_core%' LIMIT 1")
"${psql[@]}" -d "$dbname" <<'SQL'
INSERT INTO warehouse.control_refresh (instance_id, last_request_id) VALUES (1, 0), (2, 100)
  ON CONFLICT (instance_id) DO NOTHING;
INSERT INTO scan.file (instance_id, request_id, filetype_details) VALUES
  (1, 1, '{"name":"lone high \ud83d"}'),
  (1, 2, '{"name":"code point zero \u0000"}'),
  (1, 3, '{"name":"byte escape \x41"}'),
  (1, 4, '{"name":"paired \ud83d\ude00 stays"}'),
  (2, 50, '{"name":"already processed \x41"}'),
  (2, 101, '{"name":"lone low \ude00"}')
  ON CONFLICT DO NOTHING;
SQL
echo "Sample rows before the repair:"
"${psql[@]}" -d "$dbname" -c "SELECT instance_id, request_id, filetype_details, pg_input_is_valid(filetype_details, 'jsonb') AS valid_json FROM scan.file ORDER BY 1, 2" 2>/dev/null \
  || "${psql[@]}" -d "$dbname" -c "SELECT instance_id, request_id, filetype_details FROM scan.file ORDER BY 1, 2"

# The normalizer starts the server itself, and stops what it started.
pgctl -m fast -w stop >/dev/null

echo "== The normalizer repairs the stored data"
status=0
(cd "$inst" && "$bin/data_normalizer/quorvex-data-normalizer") || status=$?
echo "quorvex-data-normalizer ended with exit code $status"
exit "$status"
