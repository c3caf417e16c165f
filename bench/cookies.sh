#!/usr/bin/env bash
# Measures what the cookie jar costs when the back end sets cookies. One nginx back end
# answers /api/none without a cookie, /api/same with the same Set-Cookie every time (a
# rolling session that does not change) and /api/new with a new value on every answer;
# the gateway forwards /api/... to it and keeps ".cookie.json" in a directory on disk
# (not a memory file system, so that flushing the file costs what it costs users).
#
# For each case, wrk loads /api/CASE while a second wrk with one connection probes
# /quorvel/health at the same time. Rounds are interleaved (none, same, new, ...); the
# ratios against "none" within one run are what counts:
#   same: requests/s at least 0.9x none; new: at least 0.5x none;
#   the health probe's p99 during same or new at most 2x its p99 during none.
#
# Environment (defaults in brackets):
#   ROUNDS [3]              measured rounds
#   WRK_THREADS [1]         wrk -t of the load
#   WRK_CONNECTIONS [32]    wrk -c of the load
#   WRK_DURATION [10s]      wrk -d of a measured run (load and probe alike)
#   WARMUP_DURATION [3s]    wrk -d of the warm-up run of each case
#   NGINX_WORKERS [1]       worker_processes of the back end
#   GATEWAY_MODE [release]  passed to the gateway
#   COOKIE_BENCH_DIR [/tmp] where the temp directory goes; keep it on a disk
#   BENCH_NO_BUILD [0]      1 skips the incremental build of build-bench
#   GATEWAY_BIN [build-bench/route-gateway]  another gateway binary (no build then),
#                           e.g. one built from an older commit to compare
#   BENCH_KEEP [0]          1 keeps the temp directory (logs, configs, wrk output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
wrk_threads="${WRK_THREADS:-1}"
wrk_conns="${WRK_CONNECTIONS:-32}"
wrk_duration="${WRK_DURATION:-10s}"
warmup_duration="${WARMUP_DURATION:-3s}"
nginx_workers="${NGINX_WORKERS:-1}"
gateway_mode="${GATEWAY_MODE:-release}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=10
cases="none same new"

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"

require_tools wrk nginx curl python3
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

work="$(mktemp -d "${COOKIE_BENCH_DIR:-/tmp}/bench-cookies.XXXXXX")"
install_cleanup

# ---- servers -----------------------------------------------------------------------
backend_port="$(free_port)"
bdir="$work/backend"
write_nginx_conf "$bdir" "$nginx_workers" <<EOF
  access_log off;
  server {
    listen 127.0.0.1:$backend_port;
    location = /api/none { return 200 "ok"; }
    location = /api/same { add_header Set-Cookie "session=steady; path=/"; return 200 "ok"; }
    location = /api/new { add_header Set-Cookie "session=\$request_id; path=/"; return 200 "ok"; }
  }
EOF
start_nginx backend "$bdir" "http://127.0.0.1:$backend_port/api/none"
backend_pid="$started_pid"

gateway_port="$(free_port)"
gdir="$work/gateway"
start_gateway "$gateway_bin" "$gateway_mode" "$gateway_port" "$gdir" -remoteHost "127.0.0.1:$backend_port"
gateway_pid="$started_pid"
gw="http://127.0.0.1:$gateway_port"

# The gateway must relay each case as the back end answers it.
for c in $cases; do
  status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$gw/api/$c" || true)"
  [ "$status" = 200 ] || die "GET /api/$c through the gateway gave HTTP $status"
done
[ -s "$gdir/.cookie.json" ] || die "the gateway wrote no .cookie.json"

# run_case CASE DURATION PREFIX: the load on /api/CASE and the probe on the health
# endpoint side by side; their wrk output goes to PREFIX-load.txt and PREFIX-probe.txt.
run_case() {
  local c="$1" duration="$2" prefix="$3" load probe
  ( run_wrk "$gw/api/$c" "$duration" "$prefix-load.txt" ) &
  load=$!
  ( wrk_threads=1 wrk_conns=1 run_wrk "$gw/quorvel/health" "$duration" "$prefix-probe.txt" ) &
  probe=$!
  wait "$load" || die "load on /api/$c failed: $(tail -3 "$prefix-load.txt")"
  wait "$probe" || die "health probe during /api/$c failed: $(tail -3 "$prefix-probe.txt")"
}

echo "back end: nginx $(nginx -v 2>&1 | sed 's/.*version: nginx\///'), $nginx_workers workers, pid $backend_pid on 127.0.0.1:$backend_port"
echo "gateway:  $gateway_bin (GATEWAY_MODE=$gateway_mode) pid $gateway_pid on :$gateway_port, cookie file in $gdir"
echo "wrk:      load -t$wrk_threads -c$wrk_conns, probe -t1 -c1 on /quorvel/health, -d$wrk_duration, warm-up $warmup_duration per case, $rounds rounds, $(nproc) cores"
echo

for c in $cases; do run_case "$c" "$warmup_duration" "$work/warmup-$c"; done

declare -A rps p99 probe99
total_errors=0
for r in $(seq "$rounds"); do
  echo "round $r/$rounds"
  printf '  %-6s %10s %10s %10s %12s %8s\n' case "req/s" p50 p99 "probe p99" errors
  for c in $cases; do
    run_case "$c" "$wrk_duration" "$work/round$r-$c"
    read -r lrps lp50 lp99 lsock lbad <<<"$(parse_wrk "$work/round$r-$c-load.txt")"
    read -r _ _ pp99 psock pbad <<<"$(parse_wrk "$work/round$r-$c-probe.txt")"
    errors=$(( lsock + lbad + psock + pbad ))
    total_errors=$(( total_errors + errors ))
    rps[$c]+="$lrps "; p99[$c]+="$lp99 "; probe99[$c]+="$pp99 "
    printf '  %-6s %10.0f %10s %10s %12s %8d\n' "$c" "$lrps" "$(fmt_us "$lp50")" "$(fmt_us "$lp99")" \
      "$(fmt_us "$pp99")" "$errors"
  done
  echo
done

declare -A m_rps m_p99 m_probe
for c in $cases; do
  # shellcheck disable=SC2086  # the lists are words on purpose
  m_rps[$c]="$(median ${rps[$c]})"
  # shellcheck disable=SC2086
  m_p99[$c]="$(median ${p99[$c]})"
  # shellcheck disable=SC2086
  m_probe[$c]="$(median ${probe99[$c]})"
done

verdict() { awk -v v="$1" -v lim="$2" -v op="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= lim) : (v <= lim); print ok ? "met" : "MISSED" }'; }

echo "summary: medians over $rounds rounds"
printf '  %-6s %10s %10s %12s %12s %14s\n' case "req/s" p99 "probe p99" "req/s vs none" "probe vs none"
for c in $cases; do
  printf '  %-6s %10.0f %10s %12s %12sx %13sx\n' "$c" "${m_rps[$c]}" "$(fmt_us "${m_p99[$c]}")" \
    "$(fmt_us "${m_probe[$c]}")" "$(ratio "${m_rps[$c]}" "${m_rps[none]}")" \
    "$(ratio "${m_probe[$c]}" "${m_probe[none]}")"
done
same_rps="$(ratio "${m_rps[same]}" "${m_rps[none]}")"
new_rps="$(ratio "${m_rps[new]}" "${m_rps[none]}")"
same_probe="$(ratio "${m_probe[same]}" "${m_probe[none]}")"
new_probe="$(ratio "${m_probe[new]}" "${m_probe[none]}")"
echo "goals:"
echo "  same cookie: req/s ${same_rps}x none (at least 0.9): $(verdict "$same_rps" 0.9 '>=')"
echo "  new cookie:  req/s ${new_rps}x none (at least 0.5): $(verdict "$new_rps" 0.5 '>=')"
echo "  probe p99 during same ${same_probe}x, during new ${new_probe}x none (at most 2): " \
  "$(verdict "$same_probe" 2 '<='), $(verdict "$new_probe" 2 '<=')"
echo "  peak RSS (VmHWM) of the gateway: $(vmhwm_kb "$gateway_pid") kB, threads: $(awk '/^Threads:/ { print $2 }' "/proc/$gateway_pid/status")"
if (( total_errors > 0 )); then
  echo "warning: $total_errors socket errors or answers of 400 or more across the measured runs"
fi
