#!/usr/bin/env bash
# Load and soak: runs the gateway under a sustained, moderate mix of traffic for a bounded
# time and fails if anything that should succeed failed, if the cookie file was ever
# unreadable, or if the gateway's memory or descriptors grow without bound.
#
#   bench/soak.sh            # 5 minutes
#   bench/soak.sh 1800       # or SOAK_SECONDS=1800; 30m and 1h work too
#
# Everything runs from a temp directory on free loopback ports: the gateway (Release,
# -remoteHost pointing at an nginx back end), six module servers (`node bench/soak.mjs
# modules`) and the driver (`node bench/soak.mjs drive`), which sends
#   - keep-alive GETs and POSTs (0..16 KiB, some chunked) to modules m0..m3 and to keys
#     registered during the run, every answer checked byte for byte;
#   - registrations racing with them: m0..m3 re-registered unchanged, "swap" moved between
#     two ports while requests to it flow, new keys n0..n499 registered and requested at
#     once;
#   - WebSocket sessions through m0..m3 and swap: 2..5 text and binary messages each,
#     echoes checked, then a closing handshake;
#   - back-end GETs on /api and /zov-server, answered by nginx with a new Set-Cookie value
#     every time and the Cookie header it received, so the jar and .cookie.json are
#     rewritten continuously and every request must carry the cookie set just before.
# Every SOAK_SAMPLE_SECONDS it reads the gateway's VmRSS, open descriptors and
# .cookie.json (which must parse and hold a recent value once a cookie was stored).
#
# Environment (defaults in brackets):
#   SOAK_SECONDS [300]       load duration; the first argument overrides it
#   SOAK_WARMUP [duration/10, 10..60]  seconds left out of the growth comparison
#   SOAK_SAMPLE_SECONDS [5]  sampling period
#   SOAK_HTTP_RATE [200]     module requests per second (a tenth of them to "swap")
#   SOAK_COOKIE_RATE [40]    back-end requests per second
#   SOAK_WS_RATE [10]        WebSocket sessions per second
#   SOAK_REG_RATE [10]       re-registrations per second (plus half as many moves of "swap")
#   BUILD_DIR [build]        where route-gateway is built (Release)
#   BENCH_NO_BUILD [0]       1 skips the incremental build
#   GATEWAY_BIN [BUILD_DIR/route-gateway]  another gateway binary (not built then)
#   BENCH_KEEP [0]           1 keeps the temp directory (logs, samples of the run)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

seconds="$(seconds_of "${1:-${SOAK_SECONDS:-300}}")"
build_dir="${BUILD_DIR:-build}"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=10
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "the duration must be seconds (or a number with s, m or h), got '${1:-$SOAK_SECONDS}'"
for v in SOAK_WARMUP SOAK_SAMPLE_SECONDS SOAK_HTTP_RATE SOAK_COOKIE_RATE SOAK_WS_RATE SOAK_REG_RATE; do
  [ -z "${!v:-}" ] || [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive integer, got '${!v}'"
done
export SOAK_SECONDS="$seconds"

# ---- tools and build ---------------------------------------------------------------
require_tools nginx curl node timeout
[ -f "$root/tests/interop/node_modules/ws/wrapper.mjs" ] || "$root/scripts/setup.sh"
[ -f "$root/tests/interop/node_modules/ws/wrapper.mjs" ] || die "tests/interop/node_modules/ws is missing"
if [ "${BENCH_NO_BUILD:-0}" != 1 ] && [ -z "${GATEWAY_BIN:-}" ]; then
  # The build directory may be someone's: never switch its type behind their back.
  cache="$root/$build_dir/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$cache"; then
    die "$build_dir is not a Release build directory; set BUILD_DIR or GATEWAY_BIN"
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
  build_gateway "$build_dir"
fi
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

work="$(mktemp -d /tmp/bench-soak.XXXXXX)"
install_cleanup

# ---- servers -----------------------------------------------------------------------
node "$root/bench/soak.mjs" modules 6 >"$work/modules.log" 2>&1 &
modules_pid=$!
bench_pids+=("$modules_pid"); bench_signals+=(TERM)
deadline=$(( SECONDS + start_timeout_s ))
until grep -qs '^PORTS ' "$work/modules.log"; do
  kill -0 "$modules_pid" 2>/dev/null || { show_logs modules "$work/modules.log"; die "module servers exited"; }
  (( SECONDS < deadline )) || die "module servers did not start within ${start_timeout_s}s"
  sleep 0.1
done
module_ports="$(sed -n 's/^PORTS //p' "$work/modules.log")"

# The back end: a new cookie value on every answer (s0 for /c0/..., s1 for /c1/...), and
# the Cookie header it got back in the body.
backend_port="$(free_port)"
bdir="$work/backend"
write_nginx_conf "$bdir" 1 <<EOF
  access_log off;
  server {
    listen 127.0.0.1:$backend_port;
    location ~ /c(\d+)/ {
      add_header Set-Cookie "s\$1=\$request_id; Path=/";
      return 200 "cookie=\$http_cookie\n";
    }
    location / { return 200 "ok\n"; }
  }
EOF
start_nginx backend "$bdir" "http://127.0.0.1:$backend_port/"
backend_pid="$started_pid"

gateway_port="$(free_port)"
gdir="$work/gateway"
start_gateway "$gateway_bin" release "$gateway_port" "$gdir" -remoteHost "127.0.0.1:$backend_port" -httpProtocol http
gateway_pid="$started_pid"

echo "gateway:  $gateway_bin pid $gateway_pid on :$gateway_port, back end nginx pid $backend_pid on :$backend_port"
echo "modules:  node pid $modules_pid on $module_ports (m0..m3, swap between the last two)"
echo "load:     ${seconds} s; module HTTP ${SOAK_HTTP_RATE:-200}/s, back end ${SOAK_COOKIE_RATE:-40}/s," \
  "WebSocket ${SOAK_WS_RATE:-10} sessions/s, re-registrations ${SOAK_REG_RATE:-10}/s; $(nproc) cores shared by all"
echo

# ---- the run -----------------------------------------------------------------------
status=0
SOAK_GATEWAY_PORT="$gateway_port" SOAK_GATEWAY_PID="$gateway_pid" SOAK_GATEWAY_DIR="$gdir" \
  SOAK_MODULE_PORTS="$module_ports" \
  timeout --kill-after=5 $(( seconds + 120 )) node "$root/bench/soak.mjs" drive || status=$?

echo
echo "gateway files: logs/route.log $(( $(stat -c %s "$gdir/logs/route.log" 2>/dev/null || echo 0) / 1024 )) KiB," \
  "access log on stdout $(( $(stat -c %s "$gdir/stdout.log" 2>/dev/null || echo 0) / 1024 )) KiB"
leftovers="$(find "$gdir" -maxdepth 1 -name '.cookie.json.tmp-*' | wc -l)"
if (( leftovers > 0 )); then
  echo "FAIL  $leftovers temporary cookie files left behind in the gateway's directory"
  status=1
fi
if [ -s "$gdir/stderr.log" ]; then
  echo "gateway standard error ($(wc -l <"$gdir/stderr.log") lines), the most frequent:"
  sed 's/[0-9]\{3,\}/N/g' "$gdir/stderr.log" | sort | uniq -c | sort -rn | head -5
  if grep -q 'panic' "$gdir/stderr.log"; then
    echo "FAIL  the gateway reported a fault while serving"
    status=1
  fi
fi
kill -0 "$gateway_pid" 2>/dev/null || { echo "FAIL  the gateway is not running"; status=1; }
if (( status == 0 )); then echo "soak passed"; else echo "soak FAILED"; fi
exit "$status"
