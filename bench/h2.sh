#!/usr/bin/env bash
# Compares the gateway forwarding to an HTTPS back end in HTTP/2 with forwarding to the
# same back end in HTTP/1.1 over TLS, under the same wrk load, in one run. The back end is
# one nginx with the test certificate (tests/data/tls) listening on two ports: one with
# "http2" (ALPN offers h2), one without (ALPN gives http/1.1). Two gateways, one per port
# (-remoteHost 127.0.0.1:PORT -httpProtocol https, SSL_CERT_FILE = the test CA), take the
# load on /api/...; each forwarded request opens its own TLS connection either way.
#
# Two cases: a small GET (2-byte body) and a 64 KiB GET (a static file). Rounds are
# interleaved (for each round and case: h1, then h2; the order flips every round) so that
# drift in the machine's load hits both alike; compare the ratios within one run.
#
# Environment (defaults in brackets):
#   ROUNDS [3]            measured rounds
#   CASES [small big]     the cases to run, in this order
#   WRK_THREADS [2]       wrk -t
#   WRK_CONNECTIONS [16]  wrk -c
#   WRK_DURATION [10s]    wrk -d for a measured run
#   WARMUP_DURATION [3s]  wrk -d for the warm-up run of each case and gateway
#   NGINX_WORKERS [2]     worker_processes of the back end
#   BENCH_NO_BUILD [0]    1 skips the incremental build of build-bench
#   GATEWAY_BIN [build-bench/route-gateway]  another gateway binary (no build then)
#   BENCH_KEEP [0]        1 keeps the temp directory (logs, configs, wrk output)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

rounds="${ROUNDS:-3}"
cases="${CASES:-small big}"
wrk_threads="${WRK_THREADS:-2}"
wrk_conns="${WRK_CONNECTIONS:-16}"
wrk_duration="${WRK_DURATION:-10s}"
warmup_duration="${WARMUP_DURATION:-3s}"
nginx_workers="${NGINX_WORKERS:-2}"
build_dir="build-bench"
gateway_bin="${GATEWAY_BIN:-$root/$build_dir/route-gateway}"
start_timeout_s=10
tls="$root/tests/data/tls"
big_bytes=65536

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"
for c in $cases; do
  case "$c" in small | big) ;; *) die "unknown case '$c' in CASES (small, big)" ;; esac
done
[ -n "${cases// /}" ] || die "CASES is empty"

case_title() { if [ "$1" = small ]; then echo "small GET"; else echo "64 KiB GET"; fi; }

require_tools wrk nginx curl python3 cmp
build_gateway "$build_dir"
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

work="$(mktemp -d /tmp/bench-h2.XXXXXX)"
install_cleanup
# curl (the readiness checks of lib.sh among them) trusts the test authority.
export CURL_CA_BUNDLE="$tls/ca.pem"

# Each forwarded request leaves a TIME_WAIT entry on loopback.
allow_time_wait_reuse

# ---- the back end ------------------------------------------------------------------
h2_port="$(free_port)"
h1_port="$(free_port)"
bdir="$work/backend"
mkdir -p "$bdir"
head -c "$big_bytes" /dev/urandom >"$bdir/big.bin"
locations="
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server-key.pem;
    location = /api/small { return 200 \"ok\"; }
    location = /api/protocol { return 200 \"\$server_protocol\"; }
    location = /api/big { alias $bdir/big.bin; default_type application/octet-stream; }"
write_nginx_conf "$bdir" "$nginx_workers" <<EOF
  access_log off;
  default_type text/plain;
  server {
    listen 127.0.0.1:$h2_port ssl http2;
$locations
  }
  server {
    listen 127.0.0.1:$h1_port ssl;
$locations
  }
EOF
start_nginx backend "$bdir" "https://127.0.0.1:$h1_port/api/small"
backend_pid="$started_pid"

# ---- the gateways ------------------------------------------------------------------
declare -A gateway_port
for p in h1 h2; do
  port="$(free_port)"
  dir="$work/gateway-$p"
  mkdir -p "$dir"
  if [ "$p" = h2 ]; then remote="127.0.0.1:$h2_port"; else remote="127.0.0.1:$h1_port"; fi
  (
    cd "$dir" || exit 1
    SSL_CERT_FILE="$tls/ca.pem" GATEWAY_MODE=release exec "$gateway_bin" -port "$port" \
      -remoteHost "$remote" -httpProtocol https >>"$dir/stdout.log" 2>"$dir/stderr.log"
  ) &
  bench_pids+=("$!"); bench_signals+=(TERM)
  if ! ( wait_ready "gateway-$p" "$!" "http://127.0.0.1:$port/api/small" ); then
    show_logs "gateway-$p" "$dir/stderr.log" "$dir/stdout.log"
    exit 1
  fi
  gateway_port[$p]="$port"
done

# Each gateway reaches the back end in the protocol it is meant to, and both forward
# the same answers.
for p in h1 h2; do
  base="http://127.0.0.1:${gateway_port[$p]}/api"
  want="HTTP/1.1"; [ "$p" = h2 ] && want="HTTP/2.0"
  got="$(curl -s --max-time 5 "$base/protocol" || true)"
  [ "$got" = "$want" ] || die "gateway-$p reached the back end in '$got', not $want"
  [ "$(curl -s --max-time 5 "$base/small" || true)" = ok ] || die "gateway-$p: /api/small is not 'ok'"
  curl -s --max-time 5 -o "$work/check-big.bin" "$base/big" || die "gateway-$p: /api/big failed"
  cmp -s "$work/check-big.bin" "$bdir/big.bin" || die "gateway-$p: /api/big is not the back end's file"
done

# ---- load --------------------------------------------------------------------------
measure() {
  local c="$1" p="$2" duration="$3" file="$4" out rps p50 p99 sock bad
  run_wrk "http://127.0.0.1:${gateway_port[$p]}/api/$c" "$duration" "$file"
  out="$(parse_wrk "$file")"
  read -r rps p50 p99 sock bad <<<"$out"
  (( bad == 0 )) || die "gateway-$p, $(case_title "$c"): $bad answers were not 2xx/3xx (wrk output: $file)"
  echo "$rps $p50 $p99 $sock"
}

echo "back end: nginx $(nginx -v 2>&1 | sed 's/.*version: nginx\///'), $nginx_workers workers, TLS with the test certificate;" \
  "h2 on :$h2_port, http/1.1 on :$h1_port (pid $backend_pid)"
echo "gateways: $gateway_bin; gateway-h1 :${gateway_port[h1]}, gateway-h2 :${gateway_port[h2]}"
echo "wrk:      -t$wrk_threads -c$wrk_conns -d$wrk_duration --latency, warm-up $warmup_duration, $rounds rounds, $(nproc) cores"
echo

for c in $cases; do
  for p in h1 h2; do measure "$c" "$p" "$warmup_duration" "$work/warmup-$c-$p.txt" >/dev/null; done
done

declare -A rps_of p99_of
for r in $(seq "$rounds"); do
  echo "round $r/$rounds"
  order="h1 h2"; (( r % 2 == 0 )) && order="h2 h1"
  for c in $cases; do
    printf '  %-12s %10s %10s %10s %8s\n' "$(case_title "$c")" "req/s" p50 p99 "sock.err"
    declare -A this_rps=()
    for p in $order; do
      read -r rps p50 p99 sock <<<"$(measure "$c" "$p" "$wrk_duration" "$work/round$r-$c-$p.txt")"
      rps_of[$c:$p]+="$rps "; p99_of[$c:$p]+="$p99 "
      this_rps[$p]="$rps"
      printf '    %-10s %10.0f %10s %10s %8d' "gateway-$p" "$rps" "$(fmt_us "$p50")" "$(fmt_us "$p99")" "$sock"
      if (( sock > 0 )); then printf '   (%s)' "$(socket_errors_of "$work/round$r-$c-$p.txt")"; fi
      echo
    done
    printf '    %-10s %10s\n' "h2/h1" "$(ratio "${this_rps[h2]}" "${this_rps[h1]}")x"
  done
  echo
done

echo "summary: medians over $rounds rounds (requests/s ratio above 1 means h2 is faster)"
for c in $cases; do
  # shellcheck disable=SC2086  # the lists are space-separated numbers
  {
    h1_rps="$(median ${rps_of[$c:h1]})"; h2_rps="$(median ${rps_of[$c:h2]})"
    h1_p99="$(median ${p99_of[$c:h1]})"; h2_p99="$(median ${p99_of[$c:h2]})"
  }
  printf '  %-12s h1 %8.0f req/s (p99 %s), h2 %8.0f req/s (p99 %s): h2/h1 %sx req/s, %sx p99\n' \
    "$(case_title "$c")" "$h1_rps" "$(fmt_us "$h1_p99")" "$h2_rps" "$(fmt_us "$h2_p99")" \
    "$(ratio "$h2_rps" "$h1_rps")" "$(ratio "$h2_p99" "$h1_p99")"
done
echo "  peak RSS (VmHWM): gateway-h1 $(vmhwm_kb "${bench_pids[1]}") kB, gateway-h2 $(vmhwm_kb "${bench_pids[2]}") kB"
exit 0
