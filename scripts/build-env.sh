# Sourced by scripts/build.sh and scripts/run-core.sh: the ccache settings
# that clones of the tree share, and the two commands of a build into
# $build_dir (set it first; a relative one is taken from the top of the
# tree, $here). Each is a program of its own, cmake then ninja, so that a
# stop reaches it directly: ninja ends its commands on SIGINT or SIGTERM
# and leaves a build folder that the next build completes.
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quorvex-ccache}"
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/ccache"

case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac
configure=(cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
compile=(ninja -C "$build_dir" -j"${VRK_BUILD_JOBS:-$(nproc)}")
