#!/usr/bin/env bash
# Installs what the project needs, checks the include rules, builds it, runs
# the fuzz targets for a bounded time and then the whole test suite.
#
# The benchmarks in the suite run in their short smoke mode here (every road
# runs and every figure prints, from fewer rounds); VRK_BENCH_SMOKE=0 keeps
# their full length, as `ctest -L bench` run by hand does.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

phase_start=$SECONDS
phase() {
  echo "== $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

bash scripts/install-deps.sh
phase "installing packages"
# The include rules: floors one way, no loop between folders, system calls
# only in src/platform.
/usr/bin/python3 scripts/check-includes.py
bash scripts/build.sh -DVRK_DEBUG_INFO=lines
phase "build"

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quorvex-ccache}"
VRK_DEBUG_INFO=lines bash scripts/fuzz.sh
phase "fuzz build and runs"

export VRK_BENCH_SMOKE="${VRK_BENCH_SMOKE:-1}"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
phase "test suite"
