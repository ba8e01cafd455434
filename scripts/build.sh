#!/usr/bin/env bash
# Configures and builds into ./build (ccache shared across clones); BUILD_DIR
# names another folder and VRK_BUILD_JOBS caps the parallel jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build_dir=${BUILD_DIR:-build}
. "$here/scripts/build-env.sh"
"${configure[@]}" "$@"
"${compile[@]}"
