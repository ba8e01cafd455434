#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, then runs each
# one from its seed corpus for a bounded time. A finding fails the script
# and leaves the input that caused it in the build folder.
#
#   bash scripts/fuzz.sh                 # 20 s per target
#   VRK_FUZZ_SECONDS=600 bash scripts/fuzz.sh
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
  -DVRK_BUILD_FUZZ=ON -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCH=OFF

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

for entry in "${targets[@]}"; do
  read -r target seeds <<<"$entry"
  cmake --build "$build" --target "$target"
  binary=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n1)
  # New inputs go to a scratch folder, so the seeds in the repository stay as they are.
  scratch=$(mktemp -d)
  artifacts="$build/fuzz-findings/$target"
  mkdir -p "$artifacts"
  echo "== $target: ${seconds}s from $seeds"
  status=0
  "$binary" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=5 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$scratch" "$here/$seeds" || status=$?
  rm -rf "$scratch"
  if [ "$status" -ne 0 ]; then
    echo "$target found a problem; the input is in $artifacts" >&2
    exit "$status"
  fi
done
