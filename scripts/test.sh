#!/usr/bin/env bash
# Installs what the project needs, checks the include rules, builds it, runs
# the fuzz targets for a bounded time and then the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh
# The include rules: floors one way, no loop between folders, system calls
# only in src/platform.
/usr/bin/python3 scripts/check-includes.py
bash scripts/build.sh

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quorvex-ccache}"
bash scripts/fuzz.sh

cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
