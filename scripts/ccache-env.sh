# shellcheck shell=bash
# The compiler-cache settings of every script that builds (sourced by run.sh and test.sh).
# CMake compiles through ccache where it is installed. A machine that keeps the cache then hits it from any
# clone: paths under the clone are hashed relative to it (unless the cache names its own base folder), and
# the build folder's path is left out of the hash.
if command -v ccache >/dev/null && [ -z "$(ccache -k base_dir 2>/dev/null)" ]; then
  CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  export CCACHE_BASEDIR
fi
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
