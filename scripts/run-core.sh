#!/usr/bin/env bash
# Installs what is needed, builds, and runs the core (quorvex-core) on a
# local installation of its own with its own PostgreSQL cluster and nginx on
# 127.0.0.1, in the foreground until Ctrl-C; scripts and supervisors stop it
# with SIGTERM (scripts/start-core.sh says why).
#
#   bash scripts/run-core.sh [--dir <folder>] [--port <REST port>]
#
# --dir   the installation (default ./demo-core at the top of the tree); a
#         second run reuses it.
# --port  the REST port (default: the last run's when free, else a free one).
#
# Once the core answers it prints the REST address, the administrator's name,
# password and API key, and three curl lines to try. The steps after the
# build are scripts/start-core.sh, which says more.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Checked before the long steps: a typo should not cost a build. A folder
# is taken from where the command was given, its links left as they are for
# scripts/start-core.sh to check.
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    --dir)
      [ $# -ge 2 ] || { echo "$1 needs a folder" >&2; exit 2; }
      case "$2" in /*) dir=$2 ;; *) dir="$(pwd -P)/$2" ;; esac
      args+=(--dir "$dir"); shift 2 ;;
    --port) [ $# -ge 2 ] || { echo "$1 needs a number" >&2; exit 2; }; args+=(--port "$2"); shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
cd "$here"

echo "== Installing what is needed (scripts/install-deps.sh)"
bash scripts/install-deps.sh
echo "== Building into build-run/ (scripts/build.sh)"
BUILD_DIR=build-run bash scripts/build.sh -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCH=OFF
exec bash scripts/start-core.sh --build "$here/build-run" "${args[@]}"
