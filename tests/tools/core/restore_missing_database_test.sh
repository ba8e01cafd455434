#!/usr/bin/env bash
# docs/operations.md's backup, and its restore of a database that has gone,
# run as the guide writes them: each block is taken from the guide's text
# (the one code block holding the command), after the guide's block that
# reads the database account, so guide and test cannot drift. Only the
# guide's own first settings are the test's (its tree, installation and dump
# file), and the block's last line, which runs scripts/run-core.sh
# (packages, build, then start-core.sh), is start-core.sh on the test build.
#
# An installation of scripts/start-core.sh gets a zone and is backed up
# while its core runs, gets another zone, then is stopped. The restore of a
# database that has gone, run where it has not, ends at its first error
# and changes nothing: every schema's version rows and every sequence are
# as they were, and the next start saves. Then the database is dropped, the
# next start stops on it as the guide says, and after the
# restore the core serves the dump's zone with the administrator's key.
#
#   bash tests/tools/core/restore_missing_database_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# The guide's commands are root's: runuser to the cluster's account.
[ "$(id -u)" -eq 0 ] || test_skip "skipped: the guide's commands are run as root"
product_test_begin "${1:-}"
out="$work/start-core.out"
guide="$here/docs/operations.md"

cleanup() {
  kill -TERM %% 2>/dev/null || true
  product_test_end "$inst" 30
}
trap 'test_exit $? cleanup' EXIT
fail() { product_test_fail "$inst" "$@"; }

start() {
  : >"$out"
  bash "$here/scripts/start-core.sh" --build "$build" --dir "$inst" >"$out" 2>&1 {product_guard}>&- &
  pid=$!
  pid_start=$(process_start_time "$pid")
}
# Waits (600 s at the most) until the script says the core answers; sets
# url to the REST address it printed.
wait_answered() {
  local deadline=$(( $(date +%s) + 600 ))
  until grep -q "Press Ctrl-C to stop it" "$out"; do
    runs || fail "start-core.sh ended before the core answered"
    [ "$(date +%s)" -lt "$deadline" ] || fail "600 s passed before the core answered"
    sleep 0.1
  done
  url=$(grep -o -m1 'http://127.0.0.1:[0-9]*' "$out") || fail "no REST address printed"
}
# Waits for the script to end (300 s at the most) and sets rc.
wait_end() {
  rc=0
  for _ in $(seq 1 1500); do runs || break; sleep 0.2; done
  runs && fail "$1: start-core.sh still runs after 300 s"
  wait "$pid" || rc=$?
  pid=""
}
stop_core() {
  (cd "$inst" && ./quorvex-core --stop) >/dev/null || fail "quorvex-core --stop failed"
  wait_end "the stop"
  [ "$rc" -eq 0 ] || fail "start-core.sh ended with $rc after the stop"
}

# The one sh block of the guide that holds $1, its lines as written.
guide_block() {
  /usr/bin/python3 - "$guide" "$1" <<'PY'
import re, sys
text, needle = open(sys.argv[1], encoding="utf-8").read(), sys.argv[2]
blocks = [b for b in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M) if needle in b]
if len(blocks) != 1:
    sys.exit(f"{len(blocks)} sh blocks of the guide hold {needle!r}, not one")
sys.stdout.write(blocks[0])
PY
}
# The guide's block that holds $1, after its block that reads the database
# account, run by bash with the guide's settings set as this test's, up to
# its first command that fails; it must end with status $2 (0). Its
# run-core.sh line, when it ends with one, is left to the caller. What it
# printed is in $work/block.out.
run_block() {
  local block account rc=0
  account=$(guide_block 'pg_host=$(sed') || fail "the guide changed: $account"
  block=$(guide_block "$1") || fail "the guide changed: $block"
  block=$(printf '%s\n%s\n' "$account" "$block")
  block=$(printf '%s\n' "$block" | grep -v '^bash "$tree/scripts/run-core.sh" --dir "$inst"$' || true)
  tree=$here inst=$inst pgctl=$pgctl dump=$dump bash -euo pipefail -c "$block" >"$work/block.out" 2>&1 \
    {product_guard}>&- || rc=$?
  cat "$work/block.out"
  [ "$rc" -eq "${2:-0}" ] || fail "the guide's block with $1 ended with $rc, not ${2:-0}"
}
# Saves a zone named $1 through the REST API; prints the status.
save_zone() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H "apikey: $key" -H 'Content-Type: application/json' \
    -d "{\"name\": \"$1\", \"networks\": [\"*\"]}" "$url/admin/config/zone"
}

pgctl=$(pg_config --bindir)/pg_ctl
mkdir -m 700 "$work/backup"
dump="$work/backup/quorvex.dump"
# The guide's settings block names these four, and its restore ends by
# starting the core again, as this test does.
settings=$(guide_block 'pgctl=$(pg_config --bindir)/pg_ctl')
for name in tree inst pgctl dump; do
  grep -q "^$name=" <<<"$settings" || fail "the guide's first settings no longer set $name"
done
guide_block 'pg_restore --create' | tail -n 1 | grep -qx 'bash "$tree/scripts/run-core.sh" --dir "$inst"' \
  || fail "the guide's restore of a missing database no longer ends by starting the core"

# An installation with something of its own.
start
wait_answered
key=$(grep -m1 '^api_key=' "$inst/demo-credentials" | cut -d= -f2-)
code=$(save_zone "kept by the backup")
[ "$code" = 200 ] || fail "the zone was not saved: $code"
# Taken while the core runs, as the guide says it may be.
run_block 'pg_dump -h'
[ "$(stat -c '%a %U' "$dump")" = "600 root" ] || fail "the dump is $(stat -c '%a %U' "$dump")"
# Moves the history and audit sequences past the dump's values.
code=$(save_zone "saved after the dump")
[ "$code" = 200 ] || fail "the zone after the dump was not saved: $code"
stop_core

. <(grep -E '^pg_(host|port|user|password)=' "$inst/demo-credentials")
cluster() { (cd / && runuser -u postgres -- "$pgctl" -D "$inst/data/pg_data" -w "$@" >/dev/null); }
sql() { PGPASSWORD=$pg_password psql -X -q -At -v ON_ERROR_STOP=1 -h "$pg_host" -p "$pg_port" -U "$pg_user" "$@"; }
# What a restore into the database would change: the rows of each
# schema's version table ("version <schema> <rows>") and each sequence's
# value ("sequence <schema>.<name> <value>").
state() {
  sql -d tessarine_core_demo <<'SQL'
SELECT 'version ' || n.nspname || ' ' || (xpath('/row/n/text()',
         query_to_xml(format('SELECT count(*) AS n FROM %I.schema_version', n.nspname), false, true, '')))[1]::text
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relname = 'schema_version' AND c.relkind = 'r' ORDER BY 1;
SELECT 'sequence ' || schemaname || '.' || sequencename || ' ' || coalesce(last_value::text, 'unused')
  FROM pg_sequences ORDER BY 1;
SQL
}

# The restore of a database that has gone, where it is still there.
cluster start || fail "the cluster did not start"
before=$(state) || fail "the database could not be read"
cluster stop -m fast || fail "the cluster did not stop"
grep -q '^version setup 1$' <<<"$before" || fail "no setup.schema_version of one row: $before"
for sequence in setup.config_history_id_seq auditlog.log_id_seq; do
  grep -q "^sequence $sequence [0-9]" <<<"$before" || fail "no value of $sequence: $before"
done
# Under the block's set -e the stop after pg_restore is not reached: the
# cluster it started runs on.
run_block 'pg_restore --create' 1
grep -q 'database "tessarine_core_demo" already exists' "$work/block.out" || fail "the refusal was not named"
[ "$(grep -c '^pg_restore: error:' "$work/block.out")" = 1 ] || fail "pg_restore went on past its first error"
after=$(state) || fail "the database could not be read after the refused restore"
cluster stop -m fast || fail "the cluster did not stop after the refused restore"
[ "$after" = "$before" ] || fail "the refused restore changed the database: $(diff <(echo "$before") <(echo "$after"))"
if grep '^version ' <<<"$after" | grep -qv ' 1$'; then fail "a version table has not one row: $after"; fi
start
wait_answered
code=$(save_zone "saved after the refused restore")
[[ "$code" == 2?? ]] || fail "the first save after the refused restore answered $code"
zones=$(curl -s --max-time 30 -H "apikey: $key" "$url/admin/config/zone")
grep -q '"saved after the dump"' <<<"$zones" || fail "the zone saved after the dump is gone after the refused restore: $zones"
echo "refused where the database is there: nothing changed, the next save answered $code"
stop_core

# The database goes, with the cluster run alone.
cluster start || fail "the cluster did not start"
sql -d postgres -c 'DROP DATABASE tessarine_core_demo' || fail "the database was not dropped"
cluster stop -m fast || fail "the cluster did not stop"

# What the guide says of it.
start
wait_end "the start without its database"
[ "$rc" -eq 1 ] || fail "start-core.sh ended with $rc without the database"
grep -q 'database "tessarine_core_demo" does not exist' "$out" || fail "the missing database was not named"
echo "the start without its database stopped on it"

run_block 'pg_restore --create'
start
wait_answered
zones=$(curl -s --max-time 30 -H "apikey: $key" "$url/admin/config/zone")
grep -q '"kept by the backup"' <<<"$zones" || fail "the restored installation lacks the zone: $zones"
if grep -q '"saved after the dump"' <<<"$zones"; then fail "the restored installation has a zone saved after the dump"; fi
echo "restored with pg_restore --create: the core serves the zone"
stop_core
[ -z "$(product_folder_processes "$inst")" ] || fail "left running: $(product_folder_processes "$inst")"
echo "passed"
