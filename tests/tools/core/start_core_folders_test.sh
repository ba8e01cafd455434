#!/usr/bin/env bash
# scripts/start-core.sh as root refuses an installation folder, or a folder
# above it, that another account owns or may write to without the sticky
# bit, and says which and why, leaving it as it was; a folder root made,
# under a sticky one such as /tmp, passes. A passing folder here holds a
# stray file, so the run stops at the next check ("holds no installation")
# without starting anything.
#
#   bash tests/tools/core/start_core_folders_test.sh <build folder>
# Exits with 77 (skipped) when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath "${1:?build folder}")
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
other=nobody
id "$other" >/dev/null 2>&1 || { echo "no account $other"; exit 77; }

work=$(mktemp -d /tmp/vrk-start-folders-test.XXXXXX)
chmod 755 "$work"
run_pid=""
cleanup() {
  # Only a run that was not refused gets this far: it is stopped with its core.
  if [ -n "$run_pid" ]; then kill -INT "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
failed() { echo "FAILED ($case): $*" >&2; failures=$((failures + 1)); }

# Runs the script on $1 for a bounded time; sets rc and out.
run() {
  local out_file="$work/out.$n"
  env --default-signal=INT timeout -s INT -k 15 30 \
    bash "$here/scripts/start-core.sh" --build "$build" --dir "$1" >"$out_file" 2>&1 &
  run_pid=$!
  rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
  out=$(cat "$out_file")
}
state() { find "$1" -printf '%p %u %m\n' | sort; }

# name | how the folders are made (in $base) | --dir | the refused folder | reason
refusals=(
  "owned by another account|mkdir \$base/p; chown $other \$base/p|\$base/p/inst|\$base/p|belongs to the account $other, not to root"
  "above, owned by another account|mkdir -p \$base/p/q; chown $other \$base/p|\$base/p/q/inst|\$base/p|belongs to the account $other, not to root"
  "open to every account|mkdir \$base/p; chmod 777 \$base/p|\$base/p/inst|\$base/p|can be written by other accounts (mode 777) and is not sticky"
  "open to its group|mkdir \$base/p; chgrp staff \$base/p; chmod 2775 \$base/p|\$base/p/inst|\$base/p|can be written by other accounts (mode 2775) and is not sticky"
  "the installation made by another account in a sticky folder|mkdir \$base/p; chmod 1777 \$base/p; mkdir \$base/p/inst; chown $other \$base/p/inst|\$base/p/inst|\$base/p/inst|belongs to the account $other, not to root"
  "a link another account planted in a sticky folder|mkdir \$base/p \$base/theirs; chmod 1777 \$base/p; chown $other \$base/theirs; ln -s \$base/theirs \$base/p/inst; chown -h $other \$base/p/inst|\$base/p/inst|\$base/theirs|belongs to the account $other, not to root"
)
n=0
for row in "${refusals[@]}"; do
  IFS='|' read -r case make dir refused reason <<<"$row"
  n=$((n + 1))
  base="$work/$n"
  mkdir "$base"
  chmod 755 "$base"
  eval "$make"
  dir=$(eval echo "$dir")
  refused=$(eval echo "$refused")
  before=$(state "$base")
  run "$dir"
  [ "$rc" -eq 1 ] || failed "exit code $rc"
  grep -qF -- "$refused $reason" <<<"$out" || failed "no refusal of $refused: $out"
  [ "$(state "$base")" = "$before" ] || failed "the folders changed: $(state "$base")"
done

# Made by root under a sticky folder (/tmp's own kind, and /tmp itself).
passes=(
  "root's folder in a sticky one|mkdir \$base/p; chmod 1777 \$base/p; mkdir \$base/p/inst|\$base/p/inst"
  "root's folder under /tmp|mkdir \$base/inst|\$base/inst"
)
for row in "${passes[@]}"; do
  IFS='|' read -r case make dir <<<"$row"
  n=$((n + 1))
  base="$work/$n"
  mkdir "$base"
  chmod 755 "$base"
  eval "$make"
  dir=$(eval echo "$dir")
  touch "$dir/stray"
  run "$dir"
  [ "$rc" -eq 1 ] || failed "exit code $rc"
  grep -qF "$dir exists but holds no installation of this script" <<<"$out" || failed "not past the folder checks: $out"
  [ "$(stat -c %a "$dir")" = 755 ] || failed "the mode of $dir changed"
done

[ "$failures" -eq 0 ] || exit 1
echo PASSED
