#!/usr/bin/env bash
# Sets up, builds (Release) and runs the gateway in the current directory, passing every
# option through: ./scripts/run.sh -port 9000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
BUILD_TARGET=route-gateway "$root/scripts/build.sh" build Release >&2
exec "$root/build/route-gateway" "$@"
