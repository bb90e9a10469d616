#!/usr/bin/env bash
# scripts/build.sh <release|sanitize|debug> [targets...]
# Configures (once) and builds into build/<kind> with Ninja and ccache.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"; shift || true
dir="$here/build/$kind"
case "$kind" in
  release)  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BUILD_BENCH=OFF) ;;
  debug)    flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# VELTO_WERROR=ON|OFF in the environment sets the build folder's choice (test.sh: ON).
extra=()
[ -n "${VELTO_WERROR:-}" ] && extra=(-DVELTO_WERROR="$VELTO_WERROR")
if [ ! -f "$dir/build.ninja" ]; then
  echo "build.sh: configuring build/$kind" >&2
  cmake -S "$here" -B "$dir" -G Ninja "${flags[@]}" "${extra[@]}" >/dev/null
elif [ "${#extra[@]}" -gt 0 ] && ! grep -qx "VELTO_WERROR:BOOL=$VELTO_WERROR" "$dir/CMakeCache.txt"; then
  # Only a change reconfigures: test.sh builds the checked variant while its tests run.
  cmake -S "$here" -B "$dir" "${extra[@]}" >/dev/null
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Any clone of the project shares the cache: paths below the checkout are hashed
# relative to it, and the compiler's working folder is left out of the hash.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# One compile per core, as far as memory allows: a unity batch takes up to
# about 4 GiB.
jobs="$(nproc)"
mem_kib="$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
mem_jobs="$(( mem_kib / (4 * 1024 * 1024) ))"
[ "$mem_jobs" -ge 1 ] || mem_jobs=1
[ "$jobs" -le "$mem_jobs" ] || jobs="$mem_jobs"
jobs="${VELTO_JOBS:-$jobs}"
echo "build.sh: building ${*:-everything} in build/$kind, $jobs at a time (a first build takes minutes)" >&2
# Ninja's status line: steps done, steps in all, seconds so far.
export NINJA_STATUS="${NINJA_STATUS:-[%f/%t %es] }"
ticker=""
if [ ! -t 1 ]; then
  # Not a terminal (a log, a pipe): ninja writes a line only as a step ends,
  # and one step (a batch of up to 48 sources) can take minutes, so a line
  # every 30 s tells that the build goes on.
  ( while sleep 30; do echo "build.sh: still building ($(date +%H:%M:%S))" >&2; done ) &
  ticker=$!
  trap 'kill "$ticker" 2>/dev/null || true' EXIT
fi
cmake --build "$dir" -- -j "$jobs" "$@"
