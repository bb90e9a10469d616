#!/usr/bin/env bash
# Builds and runs the benchmarks, which compare the daemon against the tools a user would compare it with.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
./scripts/deps.sh
./scripts/build.sh release velto_benchmarks
# Every benchmark is built straight into build/release/bench (a file left in a
# folder below it by an older layout is not one of them).
for b in $(find build/release/bench -maxdepth 1 -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b"
done
