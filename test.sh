#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the normal build,
# then the same tests built with the address and undefined-behaviour sanitizers.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
./scripts/deps.sh
jobs="$(nproc)"
# Most end-to-end tests wait on child processes and sockets, not the CPU: run
# twice as many tests as there are cores.
test_jobs="$(( jobs * 2 ))"

./scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$test_jobs" --timeout 600)

if [ "${VELTO_SKIP_SANITIZE:-0}" != "1" ]; then
  ./scripts/build.sh sanitize
  (cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$test_jobs" --timeout 900 -LE nosanitize)
fi
