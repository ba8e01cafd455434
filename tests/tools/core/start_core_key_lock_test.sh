#!/usr/bin/env bash
# The run's UPDATE of the administrator's API key behind a row lock of
# setup.users that another session holds (an idle transaction after SELECT
# ... FOR UPDATE): with the run's lock wait set small
# (VRK_START_CORE_LOCK_TIMEOUT), the run ends with 1 and names the lock and
# the session that holds it, as every lock wait of the system does; its core
# is stopped and nothing runs. Once that session has gone, the next run
# serves. The cluster is started by hand before the run, so that the lock
# is taken before the run's UPDATE; the core takes the running cluster as
# its own. Before that run, the run's UPDATE alone behind the same lock, on
# a clock of the test's (start_core_key_age.py): the holder's age it says is
# its age when the wait ended.
#
#   bash tests/tools/core/start_core_key_lock_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
product_test_begin "${1:-}"
product_test_usual

case="the first run"
start_core_run ""
wait_line "Press Ctrl-C to stop it"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"

credential() { sed -n "s/^$1=//p" "$inst/demo-credentials"; }
bindir=$(pg_config --bindir)
as_cluster_account() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "${VRK_PG_ACCOUNT:-postgres}" -- "$@"; else "$@"; fi
}
# psql on the installation's database as the record's user; application $1.
psql_as() {
  PGPASSWORD=$(credential pg_password) PGAPPNAME=$1 "$bindir/psql" -X -q -At -w -v ON_ERROR_STOP=1 \
    -h "$(credential pg_host)" -p "$(credential pg_port)" -U "$(credential pg_user)" -d tessarine_core_demo "${@:2}"
}

case="the key's UPDATE behind a row lock"
as_cluster_account "$bindir/pg_ctl" start -D "$inst/data/pg_data" -w -t 120 -l /dev/null >/dev/null \
  || fail "$case: the cluster did not start"
# Held until the test closes its end, or ends.
exec {holder}> >(exec env PGPASSWORD="$(credential pg_password)" PGAPPNAME=key-lock-holder "$bindir/psql" -X -q -w \
  -h "$(credential pg_host)" -p "$(credential pg_port)" -U "$(credential pg_user)" -d tessarine_core_demo \
  >"$work/holder.out" 2>&1 {product_guard}>&-)
echo "BEGIN; SELECT 1 FROM setup.users FOR UPDATE;" >&"$holder"
locker=""
for _ in $(seq 1 300); do
  locker=$(psql_as test-look -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'key-lock-holder' AND state = 'idle in transaction'" 2>/dev/null || true)
  [ -n "$locker" ] && break
  sleep 0.1
done
[ -n "$locker" ] || fail "$case: the lock was not taken: $(cat "$work/holder.out")"
(cd "$inst" && "$py" "$here/tests/tools/core/start_core_key_age.py" "$here" "$locker" 3 {product_guard}>&-) \
  || fail "$case: the holder's age, as the run says it"
VRK_START_CORE_LOCK_TIMEOUT=2 start_core_run ""
wait_end
[ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
said=$(grep "^the API key could not be stored: " "$out" || true)
[ -n "$said" ] || fail "$case: the run did not say the key could not be stored"
expected="the API key could not be stored: waited 2s (lock_timeout) for a row of relation setup.users, which session $locker holds (user $(credential pg_user), application \"key-lock-holder\", state idle in transaction, its transaction open for "
[ "${said:0:${#expected}}" = "$expected" ] || fail "$case: it said: $said, not: $expected"
grep -q " s); end that session (SELECT pg_terminate_backend($locker)) or let it finish, then start again; the end of its log" <<<"$said" \
  || fail "$case: it said: $said"
grep -q "^psql: *$" "$out" && fail "$case: an empty psql line"
grep -q "Press Ctrl-C to stop it" "$out" && fail "$case: the run served"
exec {holder}>&-
product_folder_wait "$inst" 60 || fail "$case: left running: $(product_folder_processes "$inst")"
echo "$case: the lock and its session named"

case="the next run"
start_core_run ""
wait_line "Press Ctrl-C to stop it"
key_answers
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
echo "$case: served"
echo "PASSED after ${SECONDS} s"
