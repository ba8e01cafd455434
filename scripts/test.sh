#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh

cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
