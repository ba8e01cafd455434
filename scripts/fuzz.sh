#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, then runs each
# one from its seed corpus for a bounded time. A finding fails the script
# and leaves the input that caused it in the build folder.
#
#   bash scripts/fuzz.sh                 # 20 s per target
#   VRK_FUZZ_SECONDS=600 bash scripts/fuzz.sh
#
# The runs go side by side, one per core.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${VRK_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${VRK_FUZZ_SECONDS:-20}"

# The libraries under test are instrumented too; only the fuzz targets link
# libFuzzer's main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVRK_BUILD_FUZZ=ON -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCH=OFF \
  -DVRK_DEBUG_INFO="${VRK_DEBUG_INFO:-full}"

# target name and its seed corpus, one pair a line
targets=(
  "framereader_fuzz fuzz/common/communication/corpus"
  "idtoken_fuzz fuzz/extensions/auth/corpus/idtoken"
  "samlresponse_fuzz fuzz/extensions/auth/corpus/samlresponse"
  "ignition_fuzz fuzz/common/rest/users/corpus"
  "connectionrecord_fuzz fuzz/core/postgres/corpus"
  "configdocument_fuzz fuzz/core/schema/corpus"
  "restrequest_fuzz fuzz/extensions/workflowblocks/corpus"
  "settingsvalidators_fuzz fuzz/core/config/corpus"
  "descriptor_fuzz fuzz/common/update/corpus/descriptor"
  "zipcheck_fuzz fuzz/common/update/corpus/zipcheck"
)

# Only what the targets link is built, in one parallel build.
names=()
for entry in "${targets[@]}"; do
  read -r target _ <<<"$entry"
  names+=("$target")
done
cmake --build "$build" -j"$(nproc)" --target "${names[@]}"

# Each run takes one core; as many run side by side as there are cores.
fuzz_one() {
  local target=$1 seeds=$2
  local binary scratch artifacts status=0
  binary=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n1)
  # New inputs go to a scratch folder, so the seeds in the repository stay as they are.
  scratch=$(mktemp -d)
  artifacts="$build/fuzz-findings/$target"
  mkdir -p "$artifacts"
  "$binary" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=5 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$scratch" "$here/$seeds" >"$build/fuzz-findings/$target.log" 2>&1 || status=$?
  rm -rf "$scratch"
  return "$status"
}

logs="$build/fuzz-findings"
mkdir -p "$logs"
pids=() started=()
failed=0
wait_one() {
  # Locals: the caller's loop holds the next target in the same names.
  local i=$1 status=0 target seeds
  wait "${pids[$i]}" || status=$?
  read -r target seeds <<<"${started[$i]}"
  echo "== $target: ${seconds}s from $seeds"
  grep -E '^(stat::|Done|INFO: Running with)' "$logs/$target.log" || true
  if [ "$status" -ne 0 ]; then
    cat "$logs/$target.log" >&2
    echo "$target found a problem; the input is in $logs/$target" >&2
    failed=$status
  fi
}
jobs_at_once=$(nproc)
next_done=0
for entry in "${targets[@]}"; do
  read -r target seeds <<<"$entry"
  if [ "$(( ${#pids[@]} - next_done ))" -ge "$jobs_at_once" ]; then
    wait_one "$next_done"
    next_done=$((next_done + 1))
  fi
  fuzz_one "$target" "$seeds" &
  pids+=("$!")
  started+=("$entry")
done
while [ "$next_done" -lt "${#pids[@]}" ]; do
  wait_one "$next_done"
  next_done=$((next_done + 1))
done
exit "$failed"
