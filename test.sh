#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test twice: against
# the optimised libraries and daemon, then against their variant built with the
# address and undefined-behaviour checks. The test sources compile once and are
# linked into both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
./scripts/deps.sh
jobs="$(nproc)"
# Most end-to-end tests wait on child processes and sockets, not the CPU: run
# twice as many tests as there are cores.
test_jobs="$(( jobs * 2 ))"
checked=1
[ "${VELTO_SKIP_SANITIZE:-0}" = "1" ] && checked=0

# A compiler warning fails the build.
export VELTO_WERROR=ON
# deps.sh installed Chromium: the browser test must find it, not skip.
export VELTO_REQUIRE_BROWSER=1
# The benchmarks are compiled and linked with the rest (not run: ./bench.sh
# runs them), so a change that breaks one fails here.
./scripts/build.sh release all velto_benchmarks

# The checked variant compiles while the plain tests run: those mostly wait,
# and the compiler, at a lower priority, takes the cores they leave idle. Its
# output is shown once the plain tests are done. (One build at a time in the
# build folder: the tests themselves build nothing.)
build_pid=""
build_log="$here/build/asan-build.log"
if [ "$checked" = "1" ]; then
  nice -n 10 ./scripts/build.sh release velto_asan_all >"$build_log" 2>&1 &
  build_pid=$!
fi

plain_status=0
(cd build/release && ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 600 -L plain) || plain_status=$?

if [ -n "$build_pid" ]; then
  build_status=0
  wait "$build_pid" || build_status=$?
  cat "$build_log"
  if [ "$build_status" != "0" ]; then
    echo "the checked build failed" >&2
    exit "$build_status"
  fi
fi
[ "$plain_status" = "0" ] || exit "$plain_status"

if [ "$checked" = "1" ]; then
  (cd build/release && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 2400 -L asan)
fi
