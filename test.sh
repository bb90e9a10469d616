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
sanitize=1
[ "${VELTO_SKIP_SANITIZE:-0}" = "1" ] && sanitize=0

./scripts/build.sh release

# The sanitizer build compiles while the release tests run: those mostly wait,
# and the compiler, at a lower priority, takes the cores they leave idle. Its
# output is shown once the release tests are done.
build_pid=""
build_log="$here/build/sanitize-build.log"
if [ "$sanitize" = "1" ]; then
  nice -n 10 ./scripts/build.sh sanitize >"$build_log" 2>&1 &
  build_pid=$!
fi

release_status=0
(cd build/release && ctest --output-on-failure -j "$test_jobs" --timeout 600) || release_status=$?

if [ -n "$build_pid" ]; then
  build_status=0
  wait "$build_pid" || build_status=$?
  cat "$build_log"
  if [ "$build_status" != "0" ]; then
    echo "the sanitizer build failed" >&2
    exit "$build_status"
  fi
fi
[ "$release_status" = "0" ] || exit "$release_status"

if [ "$sanitize" = "1" ]; then
  (cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$test_jobs" --timeout 900 -LE nosanitize)
fi
