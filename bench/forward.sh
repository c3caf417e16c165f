#!/usr/bin/env bash
# Measures what forwarding costs: one fast upstream (nginx, no access log) reached three
# ways under the same wrk load in one run: directly, through the gateway (the upstream
# registered as module "m"), and through a second nginx acting as reverse proxy with an
# access log, as the gateway keeps one. Both forwarders open a new upstream connection
# per request (nginx speaks HTTP/1.0 to its upstream by default).
#
# Three cases: a small GET (2-byte body), a 64 KiB GET (a static file) and a 16 KiB POST
# (bench/post16k.lua). Rounds are interleaved (for each round, each case: direct,
# gateway, proxy) so that drift in the machine's load hits all three alike; compare the
# ratios within one run, not the absolute figures.
#
# Environment (defaults in brackets):
#   ROUNDS [3]            measured rounds
#   CASES [small big post] the cases to run, in this order
#   WRK_THREADS [2]       wrk -t
#   WRK_CONNECTIONS [32]  wrk -c
#   WRK_DURATION [10s]    wrk -d for a measured run
#   WARMUP_DURATION [3s]  wrk -d for the warm-up run of each case and path
#   NGINX_WORKERS [2]     worker_processes of both nginx instances
#   GATEWAY_MODE [release] passed to the gateway ("debug" keeps its default mode)
#   BENCH_NO_BUILD [0]    1 skips the incremental build of build-bench
#   GATEWAY_BIN [build-bench/route-gateway]  another gateway binary (no build then)
#   BENCH_KEEP [0]        1 keeps the temp directory (logs, configs, wrk output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
cases="${CASES:-small big post}"
wrk_threads="${WRK_THREADS:-2}"
wrk_conns="${WRK_CONNECTIONS:-32}"
wrk_duration="${WRK_DURATION:-10s}"
warmup_duration="${WARMUP_DURATION:-3s}"
nginx_workers="${NGINX_WORKERS:-2}"
gateway_mode="${GATEWAY_MODE:-release}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
post_script="$root/bench/post16k.lua"
start_timeout_s=10

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"
for c in $cases; do
  case "$c" in small | big | post) ;; *) die "unknown case '$c' in CASES (small, big, post)" ;; esac
done
[ -n "${cases// /}" ] || die "CASES is empty"
duration_s="$(seconds_of "$wrk_duration")"
warmup_s="$(seconds_of "$warmup_duration")"
[[ "$duration_s" =~ ^[0-9]+$ && "$warmup_s" =~ ^[0-9]+$ ]] ||
  die "WRK_DURATION / WARMUP_DURATION must be whole seconds, minutes or hours"
[ -f "$post_script" ] || die "missing $post_script"

case_title() {
  case "$1" in
    small) echo "small GET" ;;
    big) echo "64 KiB GET" ;;
    post) echo "16 KiB POST" ;;
  esac
}
case_script() { if [ "$1" = post ]; then echo "$post_script"; fi; }

# ---- tools and build ---------------------------------------------------------------
require_tools wrk nginx curl python3 cmp
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

work="$(mktemp -d /tmp/bench-forward.XXXXXX)"
install_cleanup

# ---- loopback ports ----------------------------------------------------------------
allow_time_wait_reuse

# ---- servers -----------------------------------------------------------------------
upstream_port="$(free_port)"
udir="$work/upstream"
write_upstream "$udir" "$nginx_workers" "$upstream_port" </dev/null
start_nginx upstream "$udir" "http://127.0.0.1:$upstream_port/small"
upstream_pid="$started_pid"

gateway_port="$(free_port)"
gdir="$work/gateway"
start_gateway "$gateway_bin" "$gateway_mode" "$gateway_port" "$gdir"
gateway_pid="$started_pid"
register_module "$gateway_port" m "$upstream_port"
if ! ( wait_ready gateway "$gateway_pid" "http://127.0.0.1:$gateway_port/m/small" ); then
  show_logs gateway "$gdir/stderr.log" "$gdir/stdout.log"
  exit 1
fi

# The reverse proxy: nginx's defaults for the upstream side (HTTP/1.0, a connection per
# request), an access log to a file like the gateway's, and a request-body buffer that
# holds the 16 KiB POST in memory (the default 16 KiB sends it to a temp file).
proxy_port="$(free_port)"
pdir="$work/proxy"
write_nginx_conf "$pdir" "$nginx_workers" <<EOF
  access_log $pdir/logs/access.log;
  client_body_buffer_size 32k;
  server {
    listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://127.0.0.1:$upstream_port; }
  }
EOF
start_nginx nginx-proxy "$pdir" "http://127.0.0.1:$proxy_port/small"
proxy_pid="$started_pid"

paths=(direct gateway nginx-proxy)
declare -A base_url=(
  [direct]="http://127.0.0.1:$upstream_port"
  [gateway]="http://127.0.0.1:$gateway_port/m"
  [nginx-proxy]="http://127.0.0.1:$proxy_port"
)

# Every path must give the same answers before any load: "ok" for small and post, the
# upstream's file byte for byte for big.
for p in "${paths[@]}"; do
  check_answers "$p" "${base_url[$p]}" "$udir"
done

# ---- load --------------------------------------------------------------------------
# Prints "UPSTREAM_SIDE CLIENT_SIDE": TIME_WAIT sockets on the upstream's end of its
# connections (the upstream closed first) and on the connecting end (the forwarder or wrk
# closed first). The client side is what uses up ephemeral ports; entries live 60 s, so
# the count after a run includes those left by the runs before it.
time_wait_count() {
  local up client
  up="$(ss -Htan state time-wait "( sport = :$upstream_port )" 2>/dev/null | wc -l)"
  client="$(ss -Htan state time-wait "( dport = :$upstream_port )" 2>/dev/null | wc -l)"
  echo "$up $client"
}

# Runs one measured (or warm-up) wrk run of CASE against PATH into FILE and fails on any
# answer of 400 or more. Prints "RPS P50_US P99_US SOCKET_ERRORS" on success.
measure() {
  local c="$1" p="$2" duration="$3" file="$4" out rps p50 p99 sock bad
  run_wrk "${base_url[$p]}/$c" "$duration" "$file" "$(case_script "$c")"
  out="$(parse_wrk "$file")"
  read -r rps p50 p99 sock bad <<<"$out"
  (( bad == 0 )) || die "$p, $(case_title "$c"): $bad answers were not 2xx/3xx (wrk output: $file, BENCH_KEEP=1 keeps it)"
  echo "$rps $p50 $p99 $sock"
}

echo "upstream:    nginx $(nginx -v 2>&1 | sed 's/.*version: nginx\///'), $nginx_workers workers, no access log, pid $upstream_pid on 127.0.0.1:$upstream_port"
echo "gateway:     $gateway_bin (GATEWAY_MODE=$gateway_mode) pid $gateway_pid on :$gateway_port, module m -> :$upstream_port"
echo "nginx-proxy: $nginx_workers workers, access log, proxy_pass (HTTP/1.0 upstream), pid $proxy_pid on 127.0.0.1:$proxy_port"
echo "wrk:         -t$wrk_threads -c$wrk_conns -d$wrk_duration --latency, warm-up $warmup_duration per case and path, $rounds rounds, $(nproc) cores"
echo "loopback:    $tw_note, ephemeral ports $port_range"
echo

for c in $cases; do
  for p in "${paths[@]}"; do
    measure "$c" "$p" "$warmup_duration" "$work/warmup-$c-$p.txt" >/dev/null
  done
done

declare -A rps_of p50_of p99_of sock_of last
tw_up_max=0
tw_client_max=0
total_sock=0
for r in $(seq "$rounds"); do
  echo "round $r/$rounds"
  for c in $cases; do
    printf '  %-14s %12s %10s %10s %8s\n' "$(case_title "$c")" "req/s" p50 p99 "sock.err"
    for p in "${paths[@]}"; do
      file="$work/round$r-$c-$p.txt"
      out="$(measure "$c" "$p" "$wrk_duration" "$file")"
      read -r rps p50 p99 sock <<<"$out"
      read -r tw_up tw_client <<<"$(time_wait_count)"
      if (( tw_up > tw_up_max )); then tw_up_max=$tw_up; fi
      if (( tw_client > tw_client_max )); then tw_client_max=$tw_client; fi
      rps_of[$c:$p]+="$rps "; p50_of[$c:$p]+="$p50 "; p99_of[$c:$p]+="$p99 "
      sock_of[$c:$p]=$(( ${sock_of[$c:$p]:-0} + sock ))
      total_sock=$(( total_sock + sock ))
      printf '    %-12s %12.0f %10s %10s %8d' "$p" "$rps" "$(fmt_us "$p50")" "$(fmt_us "$p99")" "$sock"
      if (( sock > 0 )); then printf '   (%s)' "$(socket_errors_of "$file")"; fi
      echo
      last[$p]="$rps $p50 $p99"
    done
    read -r drps dp50 dp99 <<<"${last[direct]}"
    read -r grps gp50 gp99 <<<"${last[gateway]}"
    read -r nrps np50 np99 <<<"${last[nginx-proxy]}"
    printf '    %-12s %12s %10s %10s\n' "gw/proxy" "$(ratio "$grps" "$nrps")x" \
      "$(ratio "$gp50" "$np50")x" "$(ratio "$gp99" "$np99")x"
    printf '    %-12s %12s %10s %10s\n' "gw/direct" "$(ratio "$grps" "$drps")x" \
      "$(ratio "$gp50" "$dp50")x" "$(ratio "$gp99" "$dp99")x"
  done
  echo
done

# Peak resident memory, read while the servers still run.
gateway_hwm="$(vmhwm_kb "$gateway_pid")"
read -r proxy_hwm proxy_procs <<<"$(nginx_tree_hwm "$proxy_pid")"
read -r upstream_hwm _ <<<"$(nginx_tree_hwm "$upstream_pid")"

goal() { awk -v v="$1" -v op="$2" -v lim="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= lim) : (v <= lim); print ok ? "met" : "MISSED" }'; }

echo "summary: medians over $rounds rounds (latency ratio < 1 means the gateway is faster)"
goals=()
declare -A m_rps m_p50 m_p99
for c in $cases; do
  printf '  %-14s %12s %10s %10s\n' "$(case_title "$c")" "req/s" p50 p99
  for p in "${paths[@]}"; do
    # shellcheck disable=SC2086  # the lists are space-separated numbers
    {
      m_rps[$p]="$(median ${rps_of[$c:$p]})"
      m_p50[$p]="$(median ${p50_of[$c:$p]})"
      m_p99[$p]="$(median ${p99_of[$c:$p]})"
    }
    printf '    %-12s %12.0f %10s %10s\n' "$p" "${m_rps[$p]}" \
      "$(fmt_us "${m_p50[$p]}")" "$(fmt_us "${m_p99[$p]}")"
  done
  rps_ratio="$(ratio "${m_rps[gateway]}" "${m_rps[nginx-proxy]}")"
  p99_ratio="$(ratio "${m_p99[gateway]}" "${m_p99[nginx-proxy]}")"
  printf '    %-12s %12s %10s %10s\n' "gw/proxy" "${rps_ratio}x" \
    "$(ratio "${m_p50[gateway]}" "${m_p50[nginx-proxy]}")x" "${p99_ratio}x"
  printf '    %-12s %12s %10s %10s\n' "gw/direct" "$(ratio "${m_rps[gateway]}" "${m_rps[direct]}")x" \
    "$(ratio "${m_p50[gateway]}" "${m_p50[direct]}")x" "$(ratio "${m_p99[gateway]}" "${m_p99[direct]}")x"
  goals+=("$(printf '%-12s requests/s gw/proxy %5sx (goal >= 1.00): %s; p99 gw/proxy %5sx (goal <= 1.20): %s' \
    "$(case_title "$c")" "$rps_ratio" "$(goal "$rps_ratio" ">=" 1)" \
    "$p99_ratio" "$(goal "$p99_ratio" "<=" 1.2)")")
done
mem_ratio="$(ratio "$gateway_hwm" "$proxy_hwm")"
echo
printf '  %-22s gateway %d kB, nginx-proxy %d kB (sum of %d processes): %sx; upstream %d kB\n' \
  "peak RSS (VmHWM)" "$gateway_hwm" "$proxy_hwm" "$proxy_procs" "$mem_ratio" "$upstream_hwm"
echo "  access-log lines: gateway stdout $(wc -l <"$gdir/stdout.log")," \
  "gateway logs/route.log $(wc -l <"$gdir/logs/route.log" 2>/dev/null || echo 0)," \
  "nginx-proxy $(wc -l <"$pdir/logs/access.log")"
echo "  TIME_WAIT on connections to the upstream after a run, highest: $tw_up_max held by" \
  "the upstream, $tw_client_max by the connecting side (ephemeral ports $port_range)"
spilled="$(grep -c 'buffered to a temporary file' "$pdir/logs/error.log" 2>/dev/null || true)"
if (( ${spilled:-0} > 0 )); then
  echo "  nginx-proxy buffered $spilled bodies to temporary files (see its error log)"
fi
echo
echo "goals (gateway against nginx-proxy):"
printf '  %s\n' "${goals[@]}"
printf '  %-12s gw/proxy %5sx (goal <= 2.00): %s\n' "memory" "$mem_ratio" "$(goal "$mem_ratio" "<=" 2)"
if (( total_sock > 0 )); then
  echo
  echo "warning: $total_sock socket errors across the measured runs:"
  for c in $cases; do
    for p in "${paths[@]}"; do
      if (( ${sock_of[$c:$p]} > 0 )); then
        echo "  $(case_title "$c"), $p: ${sock_of[$c:$p]}"
      fi
    done
  done
  echo "  (connect errors from a forwarder usually mean the ephemeral ports to the upstream ran out)"
fi
exit 0
