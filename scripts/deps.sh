#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  nlohmann-json3-dev libsimdjson-dev libgit2-dev libtomlplusplus-dev
  libuchardet-dev libicu-dev libre2-dev libssl-dev uuid-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 ripgrep
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]} (a fresh machine: a few minutes)" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# apt's own lines (one per package fetched, unpacked, set up) show the progress.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
