#!/usr/bin/env bash
# Lays out a local installation of the core and runs quorvex-core on it in
# the foreground, from programs that are already built:
#
#   bash scripts/start-core.sh --build <build folder> [--dir <folder>]
#                              [--port <REST port>]
#
# One program holds the run, scripts/start-core/ (Debian's /usr/bin/python3
# and its standard library); --help prints what it does. It is started with
# the stop signals blocked: it sets its handlers before it lets them through,
# so a stop that comes meanwhile waits for them rather than ending it.
set -euo pipefail
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3) || { echo "python3 is needed (bash scripts/install-deps.sh)" >&2; exit 1; }
case "$0" in */*) scripts=${0%/*} ;; *) scripts=. ;; esac
# -I: no PYTHON* variable and no user's module changes what root runs.
exec env --block-signal=INT,TERM,HUP,QUIT "$py" -I -B "$scripts/start-core" "$@"
