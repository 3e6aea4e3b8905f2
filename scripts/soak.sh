#!/usr/bin/env bash
# Installs what is missing, builds, and runs the churn soak for the given
# number of seconds (default 60), then waits for the server to free the
# parked connections and checks what came back. With --tls every client
# goes through TLS.
#   scripts/soak.sh [--tls] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

tls=()
if [ "${1:-}" = --tls ]; then
  tls=(--tls)
  shift
fi

scripts/install-deps.sh
dir=$(scripts/build.sh normal | tail -n 1)
exec "$dir/tests/tickerhall_soak" "${tls[@]}" "${1:-60}"
