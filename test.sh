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
# The benchmarks are not part of the test run: ./bench.sh builds and runs
# them. VELTO_BENCH_CHECK=1 also compiles each of them here, unoptimised, and
# links it (about 4.5 CPU-minutes), so a change that breaks one fails here.
bench_check="${VELTO_BENCH_CHECK:-0}"

# A compiler warning fails the build.
export VELTO_WERROR=ON
# deps.sh installed Chromium: the browser test must find it, not skip.
export VELTO_REQUIRE_BROWSER=1
./scripts/build.sh release all

# The checked variant compiles while the plain tests run: those mostly wait,
# and the compiler, at a lower priority, takes the cores they leave idle. With
# VELTO_BENCH_CHECK=1 the benchmarks compile after it, beside the checked
# tests, the same way. Each build's output is shown once the tests beside it
# are done. (One build at a time in the build folder: the tests themselves
# build nothing.)
logs="$here/build"
rm -f "$logs/asan-build.status" "$logs/bench-build.status"
(
  if [ "$checked" = "1" ]; then
    status=0
    nice -n 10 ./scripts/build.sh release velto_asan_all >"$logs/asan-build.log" 2>&1 || status=$?
    echo "$status" >"$logs/asan-build.status"
    [ "$status" = "0" ] || exit 0
  fi
  if [ "$bench_check" = "1" ]; then
    status=0
    nice -n 10 ./scripts/build.sh release velto_benchmarks_check >"$logs/bench-build.log" 2>&1 || status=$?
    echo "$status" >"$logs/bench-build.status"
  fi
) &
build_pid=$!
# However the script ends, it leaves no build behind.
trap 'wait' EXIT

# Shows the output of the build that wrote build/<name>-build.status, and ends
# the script with its status when it failed.
build_result() {
  cat "$logs/$1-build.log"
  local status
  status="$(cat "$logs/$1-build.status" 2>/dev/null || echo 1)"
  if [ "$status" != "0" ]; then
    echo "the $2 failed" >&2
    exit "$status"
  fi
}

plain_status=0
(cd build/release && ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 600 -L plain) || plain_status=$?

if [ "$checked" = "1" ]; then
  # The checked build is done once its status is written (the benchmarks may
  # still be compiling), or once the background builds ended without it.
  while [ ! -e "$logs/asan-build.status" ] && kill -0 "$build_pid" 2>/dev/null; do sleep 1; done
  build_result asan "checked build"
fi
[ "$plain_status" = "0" ] || exit "$plain_status"

checked_status=0
if [ "$checked" = "1" ]; then
  (cd build/release && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 2400 -L asan) || checked_status=$?
fi
wait "$build_pid" || true
if [ "$bench_check" = "1" ]; then build_result bench "benchmarks' build"; fi
exit "$checked_status"
