#!/usr/bin/env bash
# Installs what is missing, builds the daemon (with the keeper program it starts its children
# under, beside it) and starts it with the given arguments.
#   ./run.sh --token secret
#   ./run.sh --insecure-no-auth --listen 127.0.0.1:4732
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" release velto_daemon >&2
exec "$here/build/release/src/server/velto_daemon" "$@"
