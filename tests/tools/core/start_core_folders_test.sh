#!/usr/bin/env bash
# scripts/start-core.sh as root refuses an installation folder, a build
# folder, or a folder above either, that another account owns or may write
# to without the sticky bit, a symbolic link on the way to either that is
# not root's, and a program of the build that is not root's or that others
# may write; it says which and why, and makes nothing. A folder root made,
# under a sticky one such as /tmp, passes, and so does one reached through
# root's own link. A passing folder here holds a stray file, so the run
# stops at the next check ("holds no installation") without starting
# anything.
#
# Then a folder another account made in a sticky folder, which the run
# opens before its checks (the test hook holds it there): that account
# renames it away, and the run makes its own folder at that name and takes
# its hold in that one, the folder it checked: its hold there is held,
# nothing is made in the renamed folder, and a stop request left there
# stops nothing while `--stop` in the installation does; or that account
# puts its own folder in its place, which the run refuses.
#
#   bash tests/tools/core/start_core_folders_test.sh <build folder>
# Exits with 77 (skipped) when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:?build folder}")
# Its helpers only (start_hold_held): no server is started here.
. "$here/tests/support/product_guard.sh"
[ "$(id -u)" -eq 0 ] || test_skip "needs root"
other=nobody
id "$other" >/dev/null 2>&1 || test_skip "no account $other"

work=$(mktemp -d /tmp/vrk-start-folders-test.XXXXXX)
chmod 755 "$work"
run_pid=""
cleanup() {
  # Only a run that was not refused gets this far: it is stopped with its core.
  if [ -n "$run_pid" ]; then kill -INT "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  product_remove_worker_accounts "$work"
  rm -rf "$work"
}
trap 'test_exit $? cleanup' EXIT
failures=0
failed() { echo "FAILED ($case): $*" >&2; failures=$((failures + 1)); }

# Runs the script on --dir $1 and --build $2 for a bounded time; sets rc and out.
run() {
  local out_file="$work/out.$n"
  env --default-signal=INT timeout -s INT -k 15 30 \
    bash "$here/scripts/start-core.sh" --build "$2" --dir "$1" >"$out_file" 2>&1 &
  run_pid=$!
  rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
  out=$(cat "$out_file")
}
state() { find "$1" -printf '%p %u %m %l\n' | sort; }
# A build folder of root's with stand-ins for the programs the script takes
# from it, which it checks and never runs when it refuses.
fake_build() {
  local f
  mkdir -p "$1/src/tools/core" "$1/src/tools/postgres_info" "$1/src/tools/migrate_db" \
    "$1/src/tools/upgrade_db_v2" "$1/extensions"
  for f in src/tools/core/quorvex-core src/tools/postgres_info/quorvex-postgres-info \
    src/tools/migrate_db/quorvex-migrate-db src/tools/upgrade_db_v2/quorvex-upgrade-db-v2 \
    extensions/libdbpg.so extensions/libauth.so; do
    printf '#!/bin/sh\nexit 99\n' >"$1/$f"
    chmod 755 "$1/$f"
  done
}
# Runs one row: makes its folders in a fresh $base and sets dir and build.
prepare() {
  n=$((n + 1))
  base="$work/$n"
  mkdir "$base"
  chmod 755 "$base"
  eval "$1"
  dir=$(eval echo "$2")
  build_dir=$(eval echo "${3:-\$build}")
}

# name | how the folders are made (in $base) | --dir | --build (default: the
# test's own) | the refused folder, link or file | reason
refusals=(
  "owned by another account|mkdir \$base/p; chown $other \$base/p|\$base/p/inst||\$base/p|belongs to the account $other, not to root"
  "above, owned by another account|mkdir -p \$base/p/q; chown $other \$base/p|\$base/p/q/inst||\$base/p|belongs to the account $other, not to root"
  "open to every account|mkdir \$base/p; chmod 777 \$base/p|\$base/p/inst||\$base/p|can be written by other accounts (mode 777) and is not sticky"
  "open to its group|mkdir \$base/p; chgrp staff \$base/p; chmod 2775 \$base/p|\$base/p/inst||\$base/p|can be written by other accounts (mode 2775) and is not sticky"
  "the installation made by another account in a sticky folder|mkdir \$base/p; chmod 1777 \$base/p; mkdir \$base/p/inst; chown $other \$base/p/inst|\$base/p/inst||\$base/p/inst|belongs to the account $other, not to root"
  "a link another account planted in a sticky folder, to root's folder|mkdir \$base/p \$base/root-folder; chmod 1777 \$base/p; ln -s \$base/root-folder \$base/p/inst; chown -h $other \$base/p/inst|\$base/p/inst||\$base/p/inst|is a symbolic link that belongs to the account $other, not to root"
  "a link another account planted above the installation|mkdir \$base/p \$base/root-folder; chmod 1777 \$base/p; ln -s \$base/root-folder \$base/p/l; chown -h $other \$base/p/l|\$base/p/l/inst||\$base/p/l|is a symbolic link that belongs to the account $other, not to root"
  "root's link to another account's folder|mkdir \$base/theirs; chown $other \$base/theirs; ln -s \$base/theirs \$base/l|\$base/l/inst||\$base/theirs|belongs to the account $other, not to root"
  "root's link in a folder every account may write|mkdir \$base/p \$base/root-folder; chmod 777 \$base/p; ln -s \$base/root-folder \$base/p/l|\$base/p/l/inst||\$base/p|can be written by other accounts (mode 777) and is not sticky"
  "a build folder every account may write|fake_build \$base/b; chmod 777 \$base/b|\$base/inst|\$base/b|\$base/b|can be written by other accounts (mode 777) and is not sticky"
  "a folder above the build open to its group|fake_build \$base/g/b; chgrp staff \$base/g; chmod 2775 \$base/g|\$base/inst|\$base/g/b|\$base/g|can be written by other accounts (mode 2775) and is not sticky"
  "a build folder of another account|fake_build \$base/b; chown $other \$base/b|\$base/inst|\$base/b|\$base/b|belongs to the account $other, not to root"
  "a build reached through a link another account planted in a sticky folder|mkdir \$base/p; chmod 1777 \$base/p; ln -s $build \$base/p/b; chown -h $other \$base/p/b|\$base/inst|\$base/p/b|\$base/p/b|is a symbolic link that belongs to the account $other, not to root"
  "a folder of the build every account may write|fake_build \$base/b; chmod 777 \$base/b/extensions|\$base/inst|\$base/b|\$base/b/extensions|can be written by other accounts (mode 777) and is not sticky"
  "a program of the build every account may write|fake_build \$base/b; chmod 666 \$base/b/extensions/libdbpg.so|\$base/inst|\$base/b|\$base/b/extensions/libdbpg.so|can be written by other accounts (mode 666)"
  "a program of the build that is another account's link|fake_build \$base/b; ln -sf \$base/b/extensions/libdbpg.so \$base/b/extensions/libauth.so; chown -h $other \$base/b/extensions/libauth.so|\$base/inst|\$base/b|\$base/b/extensions/libauth.so|is a symbolic link that belongs to the account $other, not to root"
)
n=0
for row in "${refusals[@]}"; do
  IFS='|' read -r case make dir_row build_row refused reason <<<"$row"
  prepare "$make" "$dir_row" "$build_row"
  refused=$(eval echo "$refused")
  before=$(state "$base")
  run "$dir" "$build_dir"
  [ "$rc" -eq 1 ] || failed "exit code $rc"
  grep -qF -- "$refused $reason" <<<"$out" || failed "no refusal of $refused: $out"
  [ "$(state "$base")" = "$before" ] || failed "something was made: $(state "$base")"
done

# Made by root under a sticky folder (/tmp's own kind, and /tmp itself),
# or reached through root's own links.
# name | how the folders are made | --dir | --build | the folder it lays out
passes=(
  "root's folder in a sticky one|mkdir \$base/p; chmod 1777 \$base/p; mkdir \$base/p/inst|\$base/p/inst||\$base/p/inst"
  "root's folder under /tmp|mkdir \$base/inst|\$base/inst||\$base/inst"
  "root's link to root's folder|mkdir \$base/real; ln -s \$base/real \$base/inst|\$base/inst||\$base/real"
  "the build through root's link|mkdir \$base/inst; ln -s $build \$base/b|\$base/inst|\$base/b|\$base/inst"
)
for row in "${passes[@]}"; do
  IFS='|' read -r case make dir_row build_row laid_out <<<"$row"
  prepare "$make" "$dir_row" "$build_row"
  laid_out=$(eval echo "$laid_out")
  touch "$dir/stray"
  run "$dir" "$build_dir"
  [ "$rc" -eq 1 ] || failed "exit code $rc"
  grep -qF "$laid_out exists but holds no installation of this script" <<<"$out" || failed "not past the folder checks: $out"
  [ "$(stat -c %a "$laid_out")" = 755 ] || failed "the mode of $laid_out changed"
done

# Waits (120 s at the most) until the run's output holds a line matching $1.
wait_for() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q -- "$1" "$out_file" && return 0
    sleep 0.1
  done
  return 1
}
as_other() { runuser -u "$other" -- sh -c "$1"; }
# Two folders' names exchanged at once (renameat2 RENAME_EXCHANGE), which
# mv(1) here cannot do.
cat >"$work/exchange.py" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
PY
chmod 644 "$work/exchange.py"
# name | what the other account does (sh) while the run is held after its
# lock, in the sticky folder $p | the refusal, none when the run holds the
# folder it made
swaps=(
  "renamed away|mv \$p/inst \$p/renamed|"
  "replaced by another of its own|mkdir \$p/renamed && /usr/bin/python3 $work/exchange.py \$p/inst \$p/renamed|\$p/inst belongs to the account $other, not to root"
)
for row in "${swaps[@]}"; do
  IFS='|' read -r case swap refusal <<<"$row"
  n=$((n + 1))
  p="$work/$n/p"
  mkdir -p "$p"
  chmod 755 "$work/$n"
  chmod 1777 "$p"
  as_other "mkdir $p/inst"
  out_file="$work/out.$n"
  VRK_START_CORE_TEST_HOLD=locked,port env --default-signal=INT timeout -s INT -k 15 120 \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$p/inst" >"$out_file" 2>&1 &
  run_pid=$!
  wait_for "^(test hook) held at locked$" || failed "never held after its lock: $(cat "$out_file")"
  as_other "p=$p; $swap" || failed "$other could not do it"
  if [ -n "$refusal" ]; then
    rc=0
    wait "$run_pid" || rc=$?
    run_pid=""
    [ "$rc" -eq 1 ] || failed "exit code $rc"
    grep -qF -- "$(eval echo "$refusal")" "$out_file" || failed "no refusal: $(cat "$out_file")"
    [ -z "$(find "$p/inst" "$p/renamed" -mindepth 1)" ] || failed "something was made in $other's folders"
    continue
  fi
  wait_for "^(test hook) held at port$" || failed "never held at the port: $(cat "$out_file")"
  start_hold_held "$p/inst" || failed "the run does not hold $p/inst, which it laid out"
  [ ! -e "$p/renamed/start-core.lock" ] || failed "the run made its hold in $other's renamed folder"
  as_other "mkdir -p $p/renamed/run && echo stop >$p/renamed/run/start-core.stop" || failed "no request left"
  said=$(cd "$p/inst" && ./quorvex-core --stop 2>&1) || failed "--stop ended with $?: $said"
  grep -q "^The start of quorvex-core has stopped$" <<<"$said" || failed "--stop said: $said"
  rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
  [ "$rc" -eq 0 ] || failed "exit code $rc"
  grep -q "^stopped by ./quorvex-core --stop before quorvex-core was started, while choosing the REST port; nothing runs$" \
    "$out_file" || failed "not stopped at the port: $(cat "$out_file")"
  [ -e "$p/renamed/run/start-core.stop" ] || failed "the run took the request left in $other's folder"
done

[ "$failures" -eq 0 ] || exit 1
echo PASSED
