#!/usr/bin/env bash
# Builds and runs the benchmarks, which compare the daemon against the tools a user would compare it with.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
./scripts/deps.sh
./scripts/build.sh release velto_benchmarks
for b in $(find build/release/bench -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b"
done
