#!/usr/bin/env bash
# Configures and builds one build directory:
#   build.sh DIR BUILD_TYPE [cmake configure options...]   (DIR relative to the root, or absolute)
# BUILD_TARGET=name builds one target instead of all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; type="$2"; shift 2
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$dir" --target "$BUILD_TARGET"
else
  cmake --build "$dir"
fi
