#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev zlib1g-dev libre2-dev libfmt-dev libgtest-dev libgmock-dev libnghttp2-dev
  libmimalloc-dev liburing-dev
  clang-14 libclang-rt-14-dev
  curl nginx haproxy nghttp2-server wrk python3 python3-websockets chromium iproute2 util-linux
  prometheus valgrind strace linux-perf
)

# Node.js and npm run the WebSocket interoperability peer. A Node.js from another source
# may already carry its own npm (and conflict with Debian's), so they are installed only
# when the commands are missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/packages.sh"
install_missing setup "${packages[@]}"

# The interoperability peer's npm packages, as locked in tests/interop/package-lock.json.
if [ ! -f "$root/tests/interop/node_modules/ws/package.json" ]; then
  echo "setup: installing the npm packages of tests/interop"
  npm ci --prefix "$root/tests/interop" --no-audit --no-fund >/dev/null
fi
