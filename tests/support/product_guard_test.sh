#!/usr/bin/env bash
# The parts of product_guard.sh that decide how a test of the scripts ends.
#
# Only test_skip ends a script with 77, which ctest takes for a skip: a
# command that fails with 77 under set -e (curl's code for a CA file it
# cannot read) ends it with 1, and every other code passes through its
# EXIT trap as it was.
#
# product_test_end kills what still runs of the test's folder once its wait
# is over, removes the folder, and
# leaves alone a process of a folder whose name only begins like it.
#
#   bash tests/support/product_guard_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/support/product_guard.sh"
failures=0
failed() { echo "FAILED ($case): $*" >&2; failures=$((failures + 1)); }

# What a script runs after its EXIT trap is set | its exit code then.
rows=(
  "true|0"
  "exit 3|3"
  "false|1"
  "test_skip the reason given|77"
  "bash -c 'exit 77'|1"
  "out=\$(bash -c 'exit 77')|1"
)
for row in "${rows[@]}"; do
  IFS='|' read -r body expected <<<"$row"
  case="$body"
  rc=0
  said=$(bash -c "set -euo pipefail; . '$here/tests/support/product_guard.sh'
    trap 'test_exit \$? echo cleaned up' EXIT
    $body" 2>&1) || rc=$?
  [ "$rc" -eq "$expected" ] || failed "ended with $rc, not $expected: $said"
  grep -q "^cleaned up$" <<<"$said" || failed "its clean-up did not run: $said"
done
case="test_skip before any trap"
rc=0
said=$(bash -c ". '$here/tests/support/product_guard.sh'; test_skip needs root" 2>&1) || rc=$?
[ "$rc" -eq 77 ] || failed "ended with $rc"
[ "$said" = "needs root" ] || failed "said: $said"

case="product_test_end on a process that does not end"
work=$(mktemp -d /tmp/vrk-guard-test-XXXXXX)
beside="$work-beside"
mkdir "$beside"
# Each started in its folder: a child has it from its first moment.
cd "$work"
sleep 600 &
stubborn=$!
cd "$beside"
sleep 600 &
neighbour=$!
cd /
stubborn_start=$(process_start_time "$stubborn")
neighbour_start=$(process_start_time "$neighbour")
trap 'kill -KILL %1 %2 2>/dev/null || true; rm -rf "$work" "$beside"' EXIT
product_folder_wait "$work" 0 && failed "nothing of the folder seen to run"
product_test_end "$work" 1
process_runs "$stubborn" "$stubborn_start" && failed "the folder's process still runs"
[ ! -e "$work" ] || failed "the folder is still there"
process_runs "$neighbour" "$neighbour_start" || failed "the process of the folder beside was ended"
product_folder_processes "$beside" | grep -q "^$neighbour " || failed "the folder beside lists no process"

[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
