#!/usr/bin/env bash
# Tests the Windows executable under Wine, after scripts/test.sh (whose Linux build in
# build/ holds the integration and browser tests):
#   1. builds dist/route-gateway.exe and build-windows/unit_tests.exe
#      (scripts/build-windows.sh, its dependencies cached between runs);
#   2. runs the unit tests as a Windows program;
#   3. runs the integration tests and the browser test of build/ against
#      route-gateway.exe, which the harness starts through wine.
# The tests that Wine keeps from passing are left out here, with the reason for each;
# the README lists them. They keep running against the Linux binary.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cache="${GATEWAY_WINDOWS_CACHE:-$HOME/.cache/route-gateway-windows}"

if [ ! -x build/integration_tests ]; then
  echo "test-windows: build/integration_tests is missing; run scripts/test.sh first" >&2
  exit 1
fi

echo "== Windows build (cross-compiled, with the unit tests)"
BUILD_TESTS=1 scripts/build-windows.sh

# A Wine prefix of the tests' own. Wine sets TMP and TEMP from its registry, whatever the
# environment says; here they read GATEWAY_TEST_TMP, so that each test can give the
# gateway a temporary directory of its own.
export WINEPREFIX="$cache/wine-tests" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.ready" ]; then
  rm -rf "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  for name in TMP TEMP; do
    wine reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%GATEWAY_TEST_TMP%' /f >/dev/null 2>&1
  done
  wineserver --wait
  touch "$WINEPREFIX/.ready"
fi
# One Wine server for the whole run, rather than one started by each gateway.
wineserver --persistent >/dev/null 2>&1
scratch="$(mktemp -d /tmp/gateway-windows-unit-XXXXXX)"
trap 'rm -rf "$scratch"; wineserver --kill >/dev/null 2>&1 || true' EXIT

# Tests that fail only for Wine's sake:
#  - Wine reports a reset that arrived before a read starts as the connection's end
#    (recv returns 0 where Windows gives WSAECONNRESET), so the checks that a reset is
#    an operating-system failure cannot pass.
#  - A target that answers an upload early and closes with the body unread resets the
#    connection. Under Wine the reset can overtake the answer already received, so the
#    gateway's first attempt fails as reset and its retry brings the answer: the client
#    gets it, but the test's count of one attempt does not always hold.
#  - The tests of running out of descriptors lower the process's limit to 128 with
#    prlimit. Windows has no such limit on sockets, and under it Wine itself does not
#    start.
unit_skipped=(
  WebSocketFramesTest.ResetByThePeerIsAnOperatingSystemFailure
  Http2ClientTest.FailuresAreOperatingSystemLevelOnlyForABrokenConnection
)
integration_skipped=(
  ForwardingFaultsTest.AnAnswerToAnUploadThatComesBeforeTheBodyIsReadIsTheAnswer
  LimitsTest.IdleConnectionsMakeRoomWhenDescriptorsRunOut
  LimitsTest.FewWaitingConnectionsMakeRoomForANewClientIdleOnesFirst
)

echo "== Unit tests under Wine"
filter="-$(IFS=:; echo "${unit_skipped[*]}")"
GATEWAY_TEST_TMP="Z:${scratch//\//\\}" wine build-windows/unit_tests.exe --gtest_filter="$filter" \
  --gtest_brief=1 | tr -d '\r'

echo "== Integration and browser tests against route-gateway.exe under Wine"
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
exclude="WebSocketInteropTest"
for name in "${integration_skipped[@]}"; do exclude+="|^$name\$"; done
(cd build && GATEWAY_TEST_BINARY="$root/dist/route-gateway.exe" GATEWAY_TEST_LAUNCHER="$(command -v wine)" \
  ctest --output-on-failure -j "$(($(nproc) + 1))" --timeout 600 -L integration -E "$exclude")
