#!/usr/bin/env bash
# scripts/start-core.sh's layout of a new installation cut short as a power
# cut cuts it: every process of the run SIGKILLed at once, at each point
# inside the layout (the test hook VRK_START_CORE_TEST_HOLD=layout-<point>
# holds it there), once with the connection record left empty as a cut
# while quorvex-postgres-info writes it leaves it. The layout's mark stays,
# and the next start lays the installation out again and serves: the
# administrator made, the printed key answered. The run's TMPDIR, a
# folder of the test's own, holds nothing after any of the cuts. A folder
# holding what an older script's cut layout left, without the mark: its
# folders alone stay refused and untouched; its settings and
# demo-credentials without the connection record they name are laid out
# again and serve; and once a cluster was made there, a record gone is
# refused with the folder to remove, the folder untouched.
#
#   bash tests/tools/core/start_core_layout_cut_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
# Killed, this script leaves no core, nginx or cluster running.
product_test_begin "${1:-}"
product_test_usual

leftovers() { product_folder_processes "$work"; }
# The logs shown are those of the installation in $dir.
fail() { product_test_fail "$dir" "$@"; }

# In a session of its own, so that the whole run can be cut at once; $1 the
# step to hold at, or nothing.
tmp="$work/tmp"
mkdir "$tmp"
start() { TMPDIR=$tmp start_core_run "${1:-}" "$dir"; }

# Waits until the run serves, checks the printed key, then stops it.
serves() {
  wait_line "Press Ctrl-C to stop it"
  key_answers
  kill -TERM %%
  wait_end
  [ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
  [ -z "$(leftovers)" ] || fail "$case: left running: $(leftovers)"
}

# point | what is done to the layout before the cut
cuts=(
  "marked|"
  "folders|"
  "credentials-aside|"
  "settings-aside|"
  "record|: >\"\$dir/quorvex_postgres.dat\""
  "ignition-aside|"
  "ignition|"
)
for row in "${cuts[@]}"; do
  IFS='|' read -r point change <<<"$row"
  case="cut at layout-$point${change:+, the record left empty}"
  dir="$work/$point"
  start "layout-$point"
  wait_line "^(test hook) held at layout-$point$"
  eval "$change"
  # As a power cut: the whole run at once. Its group is its session's,
  # whose leader is this script's child, not yet waited for.
  runs && kill -KILL -- "-$session"
  wait_end
  [ "$rc" -eq 137 ] || fail "$case: the run ended with $rc, not on SIGKILL"
  for _ in $(seq 1 100); do [ -z "$(session_processes "$session")" ] && break; sleep 0.1; done
  [ -z "$(session_processes "$session")" ] || fail "$case: left running: $(session_processes "$session")"
  [ -e "$dir/start-core.layout-under-way" ] || fail "$case: the layout was recorded as done"
  [ -z "$(ls -A "$tmp")" ] || fail "$case: left in TMPDIR: $(ls -A "$tmp")"

  start
  serves
  grep -q "^== Laying out the installation in $dir again: the last layout was cut short$" "$out" \
    || fail "$case: the next start did not lay the installation out again"
  [ ! -e "$dir/start-core.layout-under-way" ] || fail "$case: the mark outlived the layout"
  grep -q "^  Administrator:  admin$" "$out" || fail "$case: no administrator printed"
  echo "$case: laid out again and served"
done

# An older script's layout cut short after the settings and
# demo-credentials, before the record, left no mark.
case="the settings of an unmarked cut layout without their record"
dir="$work/unmarked-record"
start layout-settings
wait_line "^(test hook) held at layout-settings$"
runs && kill -KILL -- "-$session"
wait_end
rm "$dir/start-core.layout-under-way"
[ ! -e "$dir/quorvex_postgres.dat" ] || fail "$case: the record was made"
start
serves
grep -q "^== Laying out the installation in $dir again: the last layout was cut short$" "$out" \
  || fail "$case: the installation was not laid out again"
echo "$case: laid out again and served"

# The same folder, its cluster made, without the record: a new record would
# lock the core out of the cluster. Refused with what to remove.
case="a record gone beside a cluster"
rm "$dir/quorvex_postgres.dat"
before=$(find "$dir" -printf '%p %s %m\n' | sort)
start
wait_end
[ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
grep -qF "names the connection record $dir/quorvex_postgres.dat, which is not there, while $dir/data/pg_data holds a cluster made with the password it held: remove $dir to lay the installation out anew, or put the record back" "$out" \
  || fail "$case: not refused with what to remove"
grep -q "^== " "$out" && fail "$case: the run went on"
[ "$(find "$dir" -printf '%p %s %m\n' | sort)" = "$before" ] || fail "$case: the folder was changed"
echo "$case: refused"

# What an older script's layout cut short left: its folders, no mark. No
# installation of the script's own can be told from it: refused, touched
# by nothing.
case="the folders of an unmarked cut layout"
dir="$work/unmarked"
mkdir -p "$dir/data/logs" "$dir/run" "$dir/extensions"
before=$(find "$dir" -printf '%p %m\n' | sort)
start
wait_end
[ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
grep -q "^$dir exists but holds no installation of this script; remove it or choose another --dir$" "$out" \
  || fail "$case: not refused"
[ "$(find "$dir" -printf '%p %m\n' | sort)" = "$before" ] || fail "$case: the folder was changed"
echo "$case: refused"
[ -z "$(ls -A "$tmp")" ] || fail "left in TMPDIR: $(ls -A "$tmp")"
echo "PASSED after ${SECONDS} s"
