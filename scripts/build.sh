#!/usr/bin/env bash
# Configures and builds one build directory:
#   build.sh DIR BUILD_TYPE [cmake configure options...]   (DIR relative to the root, or absolute)
# BUILD_TARGET=name builds one target instead of all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; type="$2"; shift 2
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
# CMake will not switch an existing build directory to another compiler: one configured
# with a different compiler than the one asked for is configured afresh.
for arg in "$@"; do
  case "$arg" in
    -DCMAKE_CXX_COMPILER=*)
      want="${arg#-DCMAKE_CXX_COMPILER=}"
      if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$want\$" "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
      fi ;;
  esac
done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$dir" --target "$BUILD_TARGET"
else
  cmake --build "$dir"
fi
