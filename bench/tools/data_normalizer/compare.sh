#!/usr/bin/env bash
# Whole-program comparison: the data normalizer against the plain UPDATE that
# rewrites every row of an instance (one REGEXP_REPLACE per row, run through
# psql), on the same data, reset between runs. Prints wall time and table
# growth of both, side by side, with their ratios.
#
#   bash bench/tools/data_normalizer/compare.sh [build folder] [rows]
#
# Needs the built quorvex-data-normalizer and quorvex-postgres-info. Starts
# its own PostgreSQL server on a free loopback port (as the unprivileged
# account "postgres" when run as root) and removes it afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:-$here/build}")
rows=${2:-1000000}
normalizer="$build/src/tools/data_normalizer/quorvex-data-normalizer"
infotool="$build/src/tools/postgres_info/quorvex-postgres-info"
[ -x "$normalizer" ] && [ -x "$infotool" ] || { echo "build the project first ($build)" >&2; exit 1; }

bindir=$(pg_config --bindir)
work=$(mktemp -d /tmp/vrk-normalizer-bench.XXXXXX)
chmod 755 "$work"
account=${VRK_PG_ACCOUNT:-postgres}
as_account() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$account" -- "$@"; else "$@"; fi; }
cleanup() {
  as_account "$bindir/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/pg" "$work/inst/data/logs"
printf '%s\n' "$password" > "$work/pwfile"
[ "$(id -u)" -eq 0 ] && chown "$account" "$work/pg" "$work/pwfile"
as_account "$bindir/initdb" -D "$work/pg" -U bench --pwfile="$work/pwfile" -A scram-sha-256 >/dev/null
rm -f "$work/pwfile"
cat >> "$work/pg/postgresql.conf" <<CONF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
shared_buffers = 256MB
max_wal_size = 4GB
CONF
as_account "$bindir/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w start >/dev/null

export PGPASSWORD="$password"
psql=(psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U bench)
"${psql[@]}" -d postgres -c "CREATE DATABASE bench"

cat > "$work/inst/HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora" <<INI
[General]
InstallationFolder=$work/inst
[global]
restaddress=127.0.0.1
restport=8008
[internal]
data_directory=$work/inst/data
INI
printf '{"host":"127.0.0.1","port":%s,"user":"bench","password":"%s","type":"remote","dbname":"bench","instance_name":"bench1","private_password":"00000000000000000000000000000000"}' \
  "$port" "$password" | "$infotool" "$work/inst"

# About 250 bytes a row, two instances, every n-th row damaged; as in stored
# file-type details, most clean rows hold no escape, one in ten a valid one.
"${psql[@]}" -d bench <<SQL
CREATE SCHEMA warehouse;
CREATE TABLE warehouse.control_refresh (instance_id smallint PRIMARY KEY, last_request_id bigint NOT NULL);
INSERT INTO warehouse.control_refresh VALUES (1, 0), (2, 0);
CREATE SCHEMA scan;
CREATE TABLE scan.file (instance_id smallint NOT NULL, request_id bigint NOT NULL, filetype_details text,
                        PRIMARY KEY (instance_id, request_id));
CREATE TABLE scan.seed (LIKE scan.file);
CREATE FUNCTION scan.fill(damaged_every integer) RETURNS void LANGUAGE sql AS \$\$
  TRUNCATE scan.seed;
  INSERT INTO scan.seed
  SELECT 1 + i % 2, i,
         '{"type":"application/pdf","description":"Portable Document Format, version 1.7, '
         || CASE WHEN i % damaged_every = 0 THEN 'title \\ud83d broken \\x41'
                 WHEN i % 10 = 1 THEN 'title \\u00e9 fine' ELSE 'title plain fine' END
         || '","extensions":["pdf"],"confidence":' || (i % 100) || ',"padding":"'
         || repeat('abcdefghij', 10) || '"}'
  FROM generate_series(1, $rows) AS i;
\$\$;
SQL

reset_table() {
  "${psql[@]}" -d bench -c "DROP TABLE IF EXISTS scan.file" \
    -c "CREATE TABLE scan.file (LIKE scan.seed INCLUDING ALL)" \
    -c "ALTER TABLE scan.file ADD PRIMARY KEY (instance_id, request_id)" \
    -c "INSERT INTO scan.file SELECT * FROM scan.seed" -c "VACUUM ANALYZE scan.file" -c "CHECKPOINT"
}
table_size() { "${psql[@]}" -d bench -Atc "SELECT pg_table_size('scan.file')"; }
now_ms() { date +%s%3N; }

# The statement text the repair would run per instance when it rewrites
# every row: the replacement of backslash runs before the broken escapes.
plain_update() {
  local instance=$1
  "${psql[@]}" -d bench -c "UPDATE scan.file SET filetype_details = REGEXP_REPLACE(filetype_details::TEXT, '(?<![\\\\]ud[89ab][0-9a-f]{2})[\\\\]+(?=ud[c-f][0-9a-f]{2})|[\\\\]+(?=ud[89ab][0-9a-f]{2}(?![\\\\]ud[c-f][0-9a-f]{2}))|[\\\\]+(?=u0000|x)', '\\\\\\\\', 'gi') WHERE request_id > 0 AND instance_id = $instance;"
}

measure() {
  local label=$1 damaged_every=$2
  "${psql[@]}" -d bench -c "SELECT scan.fill($damaged_every)" >/dev/null

  reset_table; local before after t0 t1
  before=$(table_size); t0=$(now_ms)
  plain_update 1; plain_update 2
  t1=$(now_ms); after=$(table_size)
  local plain_ms=$((t1 - t0)) plain_growth=$((after - before))

  reset_table
  before=$(table_size); t0=$(now_ms)
  (cd "$work/inst" && "$normalizer" >/dev/null)
  t1=$(now_ms); after=$(table_size)
  local ours_ms=$((t1 - t0)) ours_growth=$((after - before))

  printf '%-22s %14s %14s %10s\n' "$label" "normalizer" "plain UPDATE" "ratio"
  printf '%-22s %12d ms %12d ms %9.2fx\n' "  wall time" "$ours_ms" "$plain_ms" \
    "$(python3 -c "print($plain_ms / max($ours_ms, 1))")"
  printf '%-22s %11.1f MiB %11.1f MiB %9.2fx\n' "  table growth" \
    "$(python3 -c "print($ours_growth / 1048576)")" "$(python3 -c "print($plain_growth / 1048576)")" \
    "$(python3 -c "print($plain_growth / max($ours_growth, 8192))")"
}

echo "rows: $rows, two instances (ratios: plain UPDATE / normalizer, higher is better for the normalizer)"
measure "1% rows damaged" 100
measure "100% rows damaged" 1
