#!/usr/bin/env bash
# Compares the gateway's /quorvel/health with nginx answering the same body from a
# `return 200`, both writing an access log, under the same wrk load in one run.
#
# Rounds are interleaved (gateway, nginx, gateway, nginx, ...) so that drift in the
# machine's load hits both servers alike; what matters is the ratio within one run,
# not the absolute figures (wrk and both servers share the same cores).
#
# Environment (defaults in brackets):
#   ROUNDS [3]            measured rounds per server
#   WRK_THREADS [2]       wrk -t
#   WRK_CONNECTIONS [64]  wrk -c
#   WRK_DURATION [10s]    wrk -d for a measured run
#   WARMUP_DURATION [3s]  wrk -d for the warm-up run before each server's first round
#   NGINX_WORKERS [2]     nginx worker_processes
#   GATEWAY_MODE [release] passed to the gateway ("debug" keeps its default mode)
#   BENCH_NO_BUILD [0]    1 skips the incremental build of build-bench
#   GATEWAY_BIN [build-bench/route-gateway]  another gateway binary (no build then)
#   BENCH_KEEP [0]        1 keeps the temp directory (logs, configs, wrk output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
wrk_threads="${WRK_THREADS:-2}"
wrk_conns="${WRK_CONNECTIONS:-64}"
wrk_duration="${WRK_DURATION:-10s}"
warmup_duration="${WARMUP_DURATION:-3s}"
nginx_workers="${NGINX_WORKERS:-2}"
gateway_mode="${GATEWAY_MODE:-release}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=10

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"

duration_s="$(seconds_of "$wrk_duration")"
warmup_s="$(seconds_of "$warmup_duration")"
[[ "$duration_s" =~ ^[0-9]+$ && "$warmup_s" =~ ^[0-9]+$ ]] ||
  die "WRK_DURATION / WARMUP_DURATION must be whole seconds, minutes or hours"

# ---- tools and build ---------------------------------------------------------------
require_tools wrk nginx curl python3
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

# ---- servers -----------------------------------------------------------------------
work="$(mktemp -d /tmp/bench-health.XXXXXX)"
install_cleanup

gateway_port="$(free_port)"
start_gateway "$gateway_bin" "$gateway_mode" "$gateway_port" "$work/gateway"
gateway_pid="$started_pid"
gateway_url="http://127.0.0.1:$gateway_port/quorvel/health"

nginx_port="$(free_port)"
ndir="$work/nginx"
write_nginx_conf "$ndir" "$nginx_workers" <<EOF
  access_log $ndir/logs/access.log;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 '{"status":"OK"}'; }
  }
EOF
nginx_url="http://127.0.0.1:$nginx_port/"
start_nginx nginx "$ndir" "$nginx_url"
nginx_pid="$started_pid"

# ---- load --------------------------------------------------------------------------
echo "gateway: $gateway_bin (GATEWAY_MODE=$gateway_mode) pid $gateway_pid on :$gateway_port"
echo "nginx:   $(nginx -v 2>&1 | sed 's/.*version: //'), $nginx_workers workers, pid $nginx_pid on 127.0.0.1:$nginx_port"
echo "wrk:     -t$wrk_threads -c$wrk_conns -d$wrk_duration --latency, warm-up $warmup_duration per server, $rounds rounds, $(nproc) cores"
echo

run_wrk "$gateway_url" "$warmup_duration" "$work/warmup-gateway.txt"
run_wrk "$nginx_url" "$warmup_duration" "$work/warmup-nginx.txt"

g_rps=(); g_p50=(); g_p99=(); n_rps=(); n_p50=(); n_p99=()
total_errors=0
for r in $(seq "$rounds"); do
  run_wrk "$gateway_url" "$wrk_duration" "$work/round$r-gateway.txt"
  g_out="$(parse_wrk "$work/round$r-gateway.txt")"
  run_wrk "$nginx_url" "$wrk_duration" "$work/round$r-nginx.txt"
  n_out="$(parse_wrk "$work/round$r-nginx.txt")"
  read -r grps gp50 gp99 gsock gbad <<<"$g_out"
  read -r nrps np50 np99 nsock nbad <<<"$n_out"
  gerr=$(( gsock + gbad )); nerr=$(( nsock + nbad ))
  g_rps+=("$grps"); g_p50+=("$gp50"); g_p99+=("$gp99")
  n_rps+=("$nrps"); n_p50+=("$np50"); n_p99+=("$np99")
  total_errors=$(( total_errors + gerr + nerr ))

  echo "round $r/$rounds"
  printf '  %-8s %12s %10s %10s %8s\n' server "req/s" p50 p99 errors
  printf '  %-8s %12.0f %10s %10s %8d\n' gateway "$grps" "$(fmt_us "$gp50")" "$(fmt_us "$gp99")" "$gerr"
  printf '  %-8s %12.0f %10s %10s %8d\n' nginx "$nrps" "$(fmt_us "$np50")" "$(fmt_us "$np99")" "$nerr"
  printf '  %-8s %12s %10s %10s\n' "gw/nginx" "$(ratio "$grps" "$nrps")x" \
    "$(ratio "$gp50" "$np50")x" "$(ratio "$gp99" "$np99")x"
  echo
done

# Peak resident memory, read while the servers still run.
gateway_hwm="$(vmhwm_kb "$gateway_pid")"
read -r nginx_hwm nginx_procs <<<"$(nginx_tree_hwm "$nginx_pid")"

mg_rps="$(median "${g_rps[@]}")"; mn_rps="$(median "${n_rps[@]}")"
mg_p50="$(median "${g_p50[@]}")"; mn_p50="$(median "${n_p50[@]}")"
mg_p99="$(median "${g_p99[@]}")"; mn_p99="$(median "${n_p99[@]}")"

echo "summary: medians over $rounds rounds (latency ratio < 1 means the gateway is faster)"
printf '  %-22s %12s %12s %10s\n' "" gateway nginx "gw/nginx"
printf '  %-22s %12.0f %12.0f %9sx\n' "requests/s" "$mg_rps" "$mn_rps" "$(ratio "$mg_rps" "$mn_rps")"
printf '  %-22s %12s %12s %9sx\n' "latency p50" "$(fmt_us "$mg_p50")" "$(fmt_us "$mn_p50")" "$(ratio "$mg_p50" "$mn_p50")"
printf '  %-22s %12s %12s %9sx\n' "latency p99" "$(fmt_us "$mg_p99")" "$(fmt_us "$mn_p99")" "$(ratio "$mg_p99" "$mn_p99")"
printf '  %-22s %10d kB %10d kB   (nginx: sum of %d processes)\n' "peak RSS (VmHWM)" \
  "$gateway_hwm" "$nginx_hwm" "$nginx_procs"
echo "  access-log lines: gateway stdout $(wc -l <"$work/gateway/stdout.log")," \
  "gateway logs/route.log $(wc -l <"$work/gateway/logs/route.log" 2>/dev/null || echo 0)," \
  "nginx $(wc -l <"$ndir/logs/access.log")"
if (( total_errors > 0 )); then
  echo "  warning: $total_errors socket errors or non-2xx/3xx answers across the measured runs"
fi
