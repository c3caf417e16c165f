#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release build first, then the Debian package
# (built, installed in a throwaway root and tested there), then the unit and integration
# tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz
# targets of that same build for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh

# Most tests spend their time waiting on sockets and timers, one of them a whole minute:
# one test more than there are cores keeps the cores busy.
test_jobs=$(($(nproc) + 1))
# Tests start gateways and fake targets of their own; no outbound proxy may get in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy

echo "== Release build and tests"
scripts/build.sh build Release
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 600)

# The Debian package, built from this tree, installed in a throwaway root and tested there
# with the integration tests just built.
scripts/test-deb.sh

# One clang build serves the sanitizers and the fuzzer: the same objects link the tests
# and the libFuzzer targets, so Asio and Beast are compiled twice in all, not three times.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzz targets) and tests"
scripts/build.sh build-asan RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DGATEWAY_FUZZ=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$test_jobs" --timeout 900 -L 'unit|integration')

echo "== Fuzzing, bounded in time"
FUZZ_BUILD_DIR="$root/build-asan" fuzz/run.sh
