#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ (the libraries, programs, modules and tests alike) and runs
# the test suite on it. The first finding ends the program that made it.
# About an hour on two cores, so not in CI.
#
#   bash scripts/sanitize.sh                  # build, then the whole suite
#   bash scripts/sanitize.sh -R exporter      # ctest's arguments choose tests
#   VRK_BUILD_JOBS=4 VRK_TEST_JOBS=2 bash scripts/sanitize.sh
#
# Each test's time limit is four times the usual one (VRK_TEST_TIMEOUT_SCALE).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

export BUILD_DIR="${VRK_SANITIZE_BUILD_DIR:-build-asan}"
bash scripts/build.sh -DVRK_SANITIZE=address,undefined -DVRK_DEBUG_INFO=lines

# detect_leaks=0: the leak check at exit reports what Qt 5.15 itself keeps
# (QJsonDocument::fromJson alone leaves megabytes in the JSON tests), and
# a suppression by Qt's library would hide ours too, since nearly every
# allocation here passes through Qt. Memory that grows while the system
# runs is what the benchmarks measure.
#
# AddressSanitizer's reports go to files, one a process, so that a finding
# in a program whose output no test reads (a server, a watchdog, a child a
# test kills) still fails the run; programs that took another account write
# there too. UndefinedBehaviorSanitizer's stay on standard error: inside
# AddressSanitizer's runtime it takes no log path.
case "$BUILD_DIR" in
  /*) reports="$BUILD_DIR/sanitizer-reports" ;;
  *) reports="$here/$BUILD_DIR/sanitizer-reports" ;;
esac
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/asan}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export VRK_BENCH_SMOKE="${VRK_BENCH_SMOKE:-1}"

cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j"${VRK_TEST_JOBS:-$(nproc)}" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  echo "AddressSanitizer reported the findings above (also in $reports)." >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
