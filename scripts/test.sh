#!/usr/bin/env bash
# Sets up, builds and runs every test: the Release build first (its integration tests also
# on the loops' epoll fallback), then the Debian package
# (built, installed in a throwaway root and tested there), then the unit and integration
# tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz
# targets of that same build for a bounded time, then the unit and integration tests
# under ThreadSanitizer.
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

# Where the kernel allows it the loops wait on io_uring; where it is refused (an old
# kernel, kernel.io_uring_disabled, a container's seccomp filter) they fall back to
# epoll. The integration tests run once more with every gateway started through a
# launcher that refuses io_uring as such a filter does. The test that waits out the
# 60-second head limit is left out: its timer is the same on both paths.
echo "== Integration tests on the epoll fallback (io_uring refused)"
(cd build && GATEWAY_TEST_LAUNCHER="$root/build/no_ring" ctest --output-on-failure -j "$test_jobs" --timeout 600 \
  -L integration -E 'RequestHeadThatNeverCompletesIsAnswered408AndClosed')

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

# The gateway's loops share the route tables, the cookie store and the log; the tests' own
# threads share their fake targets. A data race in either fails its test: a gateway that
# reports one halts (its test then names the report), and so does a test process.
echo "== ThreadSanitizer build (clang) and tests"
scripts/build.sh build-tsan RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DGATEWAY_TSAN=ON
# clang 14's ThreadSanitizer wants its memory at fixed addresses, which a kernel that
# randomises mappings over more than 28 bits may have given away ("unexpected memory
# mapping"); there the tests, and the gateways they start, run without randomisation.
tsan_launch=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  tsan_launch=(setarch "$(uname -m)" -R)
fi
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${tsan_launch[@]}" ctest --output-on-failure -j "$test_jobs" --timeout 900 -L 'unit|integration')
