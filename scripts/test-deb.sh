#!/usr/bin/env bash
# Tests the Debian package, after the Release build of scripts/test.sh (whose build/ holds
# the integration tests), as root:
#   1. builds it (scripts/package-deb.sh);
#   2. lintian: no error and no warning;
#   3. installs it with dpkg into a throwaway root (dpkg --root), its dependencies checked
#      against the packages installed on this machine, whose libraries the binary then uses;
#   4. checks the installed files: the binary links Debian's shared libraries, systemd
#      accepts the user unit, the manual page has no warnings;
#   5. runs integration tests against the installed binary: the health probe, a module
#      registered on loopback, and a test through each of the libraries it links;
#   6. purges it and checks that nothing of it is left.
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ ! -x build/integration_tests ]; then
  echo "test-deb: build/integration_tests is missing; run scripts/test.sh first" >&2
  exit 1
fi
. "$root/scripts/packages.sh"
install_missing test-deb lintian man-db systemd util-linux

fail() {
  echo "test-deb: $*" >&2
  exit 1
}
step() {
  echo "== $1 (${SECONDS}s)"
}

step "Debian package: build"
scripts/package-deb.sh
version="$(project_version "$root")"
deb="dist/route-gateway_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb was not made"

step "lintian"
status=0
report="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)" || status=$?
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings"

step "dpkg --install into a throwaway root"
dest="$(mktemp -d /tmp/route-gateway-deb-XXXXXX)"
trap 'rm -rf "$dest"' EXIT
admin="$dest/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$dest/var/log"
touch "$admin/available"
# The root's database holds the packages that this one depends on as this machine has
# them installed, so that dpkg checks the dependencies for real.
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
  dpkg-query -s "$dependency" >>"$admin/status" || fail "dependency $dependency is not installed"
  echo >>"$admin/status"
  cp /var/lib/dpkg/info/"$dependency".list /var/lib/dpkg/info/"$dependency":*.list "$admin/info/" 2>/dev/null || true
done
# The maintainer scripts run outside the root, with DPKG_ROOT set (there is no shell in it).
dpkg --root="$dest" --force-script-chrootless --install "$deb" >/dev/null
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' route-gateway)" = "install ok installed" ] ||
  fail "route-gateway is not installed in $dest"
mapfile -t files < <(dpkg-query --admindir="$admin" -L route-gateway | grep -v '^/\.$')
for f in "${files[@]}"; do
  [ -e "$dest$f" ] || fail "$f is listed by dpkg -L but missing"
done
for f in /usr/bin/route-gateway /usr/share/man/man1/route-gateway.1.gz \
  /usr/lib/systemd/user/route-gateway.service /usr/share/doc/route-gateway/README.md.gz; do
  printf '%s\n' "${files[@]}" | grep -qx "$f" || fail "the package does not install $f"
done
binary="$dest/usr/bin/route-gateway"

step "installed files"
linked="$(ldd "$binary")"
for library in libssl.so.3 libcrypto.so.3 libz.so.1 libre2.so libnghttp2.so libboost_json.so \
  libboost_url.so libfmt.so libmimalloc.so libstdc++.so; do
  grep -q "$library" <<<"$linked" || fail "the installed binary does not link $library:"$'\n'"$linked"
done
# systemd-analyze checks the unit where systemd would find it, with its program and its
# manual page: /usr of the root laid over this machine's, in a mount namespace of its own.
runtime="$dest/run-user"
mkdir -m 0700 "$runtime"
verified="$(unshare --mount sh -c "mount -t overlay overlay -o lowerdir='$dest/usr':/usr /usr &&
  XDG_RUNTIME_DIR='$runtime' systemd-analyze --user verify route-gateway.service" 2>&1)" ||
  fail "systemd-analyze verify failed:"$'\n'"$verified"
[ -z "$verified" ] || fail "systemd-analyze verify reports:"$'\n'"$verified"
warnings="$(man --warnings -l "$dest/usr/share/man/man1/route-gateway.1.gz" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man --warnings reports:"$'\n'"$warnings"

step "integration tests against the installed binary"
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
# Beside the probe, the registration and the usage text: OpenSSL (an https back end),
# nghttp2 (HTTP/2), RE2 and the cookie file (the cookie relay), zlib (gzip answers) and a
# WebSocket session.
tests=(
  'RoutingTest\.'
  'CommandLineTest\.HelpAndBadOptionsExitWithoutServing'
  'ForwardingTest\.HttpsBackendIsTrustedThroughTheConfiguredAuthority'
  'Http2BackendTest\.CurlGetsTheSameAnswersDirectlyAndThroughTheGateway'
  'CookieRelayTest\.BackendCookiesAreSentBackAndOutliveARestart'
  'ForwardingTest\.GzipAnswerIsDecodedOnlyForClientsThatDidNotAskForIt'
  'WebSocketTest\.MessagesCrossWholeAndUnchangedInBothDirections'
)
(cd build && GATEWAY_TEST_BINARY="$binary" ctest --output-on-failure -j "$(($(nproc) + 1))" --timeout 600 \
  -L integration -R "^($(IFS='|'; echo "${tests[*]}"))")

step "dpkg --purge"
dpkg --root="$dest" --force-script-chrootless --purge route-gateway >/dev/null
[ -z "$(dpkg-query --admindir="$admin" -W -f='${Status}' route-gateway 2>/dev/null)" ] ||
  fail "route-gateway is still known to dpkg after the purge"
for f in "${files[@]}"; do
  [ ! -e "$dest$f" ] || fail "$f is left after the purge"
done
left="$(find "$dest" -mindepth 1 -path "$dest/var" -prune -o -path "$runtime" -prune -o -print)"
[ -z "$left" ] || fail "left after the purge:"$'\n'"$left"
left="$(find "$admin/info" -name 'route-gateway.*')"
[ -z "$left" ] || fail "dpkg's records left after the purge:"$'\n'"$left"
step "Debian package: passed"
