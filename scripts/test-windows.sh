#!/usr/bin/env bash
# Tests the Windows executable under Wine, after scripts/test.sh (whose Linux build in
# build/ holds the integration and browser tests):
#   1. builds dist/route-gateway.exe and build-windows/unit_tests.exe
#      (scripts/build-windows.sh, its dependencies cached between runs);
#   2. runs the unit tests as a Windows program;
#   3. runs the integration tests and the browser test of build/ against
#      route-gateway.exe, which the harness starts through wine;
#   4. installs route-gateway-<version>-setup.exe silently, runs the health probe and a
#      registration against the installed executable, checks the start at log-in when
#      chosen and only then, and uninstalls it silently.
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

echo "== Installer: silent install, the installed executable, silent uninstall"
. "$root/scripts/packages.sh"
version="$(project_version "$root")"
fail() {
  echo "test-windows: $*" >&2
  exit 1
}
# A value of the test prefix's registry, or nothing when it is not there.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 \{4\}REG_[A-Z_]* \{4\}//p"
}
windows_variable() {
  wine cmd /c echo "%$1%" | tr -d '\r'
}
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\route-gateway'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
installed_win="$(windows_variable LOCALAPPDATA)\\Programs\\route-gateway"
installed="$(winepath -u "$installed_win")"
data_win="$(windows_variable LOCALAPPDATA)\\route-gateway"
data="$(winepath -u "$data_win")"
shortcut="$(winepath -u "$(windows_variable APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\route-gateway.lnk")"
# What an interrupted run may have left in the prefix.
rm -rf "$installed" "$data" "$shortcut"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
wine reg delete "$run_key" /v route-gateway /f >/dev/null 2>&1 || true

wine "dist/route-gateway-$version-setup.exe" /S
for f in "$installed/route-gateway.exe" "$installed/README.txt" "$installed/uninstall.exe" "$shortcut"; do
  [ -f "$f" ] || fail "the installer did not make $f"
done
[ -d "$data" ] || fail "the installer did not make the gateway's directory $data"
# A shortcut keeps its working directory as UTF-16 text.
python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$shortcut" "$data_win" || fail "the Start-menu entry does not start the gateway in $data_win"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] ||
  fail "the installed programs' entry does not carry version $version"
[ "$(reg_value "$uninstall_key" UninstallString)" = "\"$installed_win\\uninstall.exe\"" ] ||
  fail "the installed programs' entry does not name the uninstaller"
[ -z "$(reg_value "$run_key" route-gateway)" ] || fail "the Run key was written, though not chosen"
for setting in '<activeCodePage[^>]*>UTF-8<' '<longPathAware[^>]*>true<' 'level="asInvoker"'; do
  grep -q "$setting" "$installed/route-gateway.exe" || fail "the executable's manifest lacks $setting"
done

(cd build && GATEWAY_TEST_BINARY="$installed/route-gateway.exe" GATEWAY_TEST_LAUNCHER="$(command -v wine)" \
  ctest --output-on-failure --timeout 600 -L integration \
  -R '^RoutingTest\.(HealthProbeAnswersAnyMethodUnderItsPrefix|RegisteredModuleIsRoutedAndCanBeReplaced)$')

# Chosen, the start at log-in runs the installed executable in the gateway's directory.
wine "dist/route-gateway-$version-setup.exe" /S /AUTOSTART
autostart="$(reg_value "$run_key" route-gateway)"
[[ "$autostart" == *"/d \"$data_win\" \"$installed_win\\route-gateway.exe\"" ]] ||
  fail "the Run key does not start the installed executable in $data_win: $autostart"

# The uninstaller runs from a copy of itself and returns at once; the Wine server ends
# when it has.
mkdir -p "$data/logs"
echo '{}' >"$data/.cookie.json"
echo '{}' >"$data/logs/route.log"
wineserver --kill
wine "$installed/uninstall.exe" /S
wineserver --wait
for f in "$installed" "$shortcut"; do
  [ ! -e "$f" ] || fail "the uninstaller left $f"
done
[ -z "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the uninstaller left the installed programs' entry"
[ -z "$(reg_value "$run_key" route-gateway)" ] || fail "the uninstaller left the Run key"
[ -f "$data/.cookie.json" ] && [ -f "$data/logs/route.log" ] ||
  fail "the silent uninstaller deleted the cookie file or the log"
rm -rf "$data"
echo "test-windows: the installer passed"
