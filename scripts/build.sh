#!/usr/bin/env bash
# Configures and builds into ./build (ccache shared across clones); BUILD_DIR
# names another folder and VRK_BUILD_JOBS caps the parallel jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quorvex-ccache}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/ccache"

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j"${VRK_BUILD_JOBS:-$(nproc)}"
