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

die() { echo "health.sh: $*" >&2; exit 1; }

[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer, got '$rounds'"

# wrk's -d accepts a bare number (seconds) or a number with s/m/h.
seconds_of() {
  local d="$1"
  case "$d" in
    *h) echo $(( ${d%h} * 3600 )) ;;
    *m) echo $(( ${d%m} * 60 )) ;;
    *s) echo "${d%s}" ;;
    *) echo "$d" ;;
  esac
}
duration_s="$(seconds_of "$wrk_duration")"
warmup_s="$(seconds_of "$warmup_duration")"
[[ "$duration_s" =~ ^[0-9]+$ && "$warmup_s" =~ ^[0-9]+$ ]] ||
  die "WRK_DURATION / WARMUP_DURATION must be whole seconds, minutes or hours"

# ---- tools and build ---------------------------------------------------------------
export PATH="$PATH:/usr/sbin"
for tool in wrk nginx curl python3; do
  if ! command -v "$tool" >/dev/null; then
    "$root/scripts/setup.sh"
    break
  fi
done
command -v wrk >/dev/null || die "wrk not found"
command -v nginx >/dev/null || die "nginx not found"
command -v curl >/dev/null || die "curl not found"
command -v python3 >/dev/null || die "python3 not found"

if [ "${BENCH_NO_BUILD:-0}" != 1 ] && [ -z "${GATEWAY_BIN:-}" ]; then
  echo "building $build_dir (Release)..." >&2
  "$root/scripts/build.sh" "$build_dir" Release >&2 ||
    die "gateway build failed"
fi
[ -x "$gateway_bin" ] || die "no gateway binary at $gateway_bin"

# ---- servers -----------------------------------------------------------------------
work="$(mktemp -d /tmp/bench-health.XXXXXX)"
gateway_pid=""
nginx_pid=""

stop_pid() {
  local pid="$1" sig="$2"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$gateway_pid" TERM
  stop_pid "$nginx_pid" QUIT  # graceful: the master stops its workers
  gateway_pid=""; nginx_pid=""
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port that was free a moment ago on loopback; the kernel picks it.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until URL answers 200 while PID lives; fails after start_timeout_s.
wait_ready() {
  local name="$1" pid="$2" url="$3" deadline=$(( SECONDS + start_timeout_s ))
  while (( SECONDS < deadline )); do
    kill -0 "$pid" 2>/dev/null || die "$name exited during start-up; its output:"
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url")" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  die "$name did not answer 200 on $url within ${start_timeout_s}s"
}

# Prints the tail of each log file that exists, prefixed with the server's name.
show_logs() {
  local name="$1" f
  shift
  for f in "$@"; do
    [ -s "$f" ] && tail -n 20 "$f" | sed "s/^/  $name: /" >&2
  done
  return 0
}

gateway_port="$(free_port)"
mkdir -p "$work/gateway"
(
  cd "$work/gateway"
  GATEWAY_MODE="$gateway_mode" exec "$gateway_bin" -port "$gateway_port" \
    >>"$work/gateway/stdout.log" 2>"$work/gateway/stderr.log"
) &
gateway_pid=$!
gateway_url="http://127.0.0.1:$gateway_port/quorvel/health"
if ! ( wait_ready gateway "$gateway_pid" "$gateway_url" ); then
  show_logs gateway "$work/gateway/stderr.log" "$work/gateway/stdout.log"
  exit 1
fi

nginx_port="$(free_port)"
ndir="$work/nginx"
mkdir -p "$ndir/logs" "$ndir/tmp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$ndir/nginx.conf" <<EOF
$user_line
worker_processes $nginx_workers;
pid $ndir/nginx.pid;
error_log $ndir/logs/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $ndir/tmp/body;
  proxy_temp_path $ndir/tmp/proxy;
  fastcgi_temp_path $ndir/tmp/fastcgi;
  uwsgi_temp_path $ndir/tmp/uwsgi;
  scgi_temp_path $ndir/tmp/scgi;
  access_log $ndir/logs/access.log;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 '{"status":"OK"}'; }
  }
}
EOF
nginx -p "$ndir" -e "$ndir/logs/error.log" -c "$ndir/nginx.conf" -g 'daemon off;' \
  >"$ndir/stdout.log" 2>&1 &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/"
if ! ( wait_ready nginx "$nginx_pid" "$nginx_url" ); then
  show_logs nginx "$ndir/stdout.log" "$ndir/logs/error.log"
  exit 1
fi

# ---- load --------------------------------------------------------------------------
# Runs wrk for DURATION against URL, output to FILE; bounded by `timeout` in case a
# server stalls with connections open.
run_wrk() {
  local url="$1" duration="$2" file="$3" secs
  secs="$(seconds_of "$duration")"
  timeout --kill-after=5 $(( secs + 30 )) \
    wrk "-t$wrk_threads" "-c$wrk_conns" "-d$duration" --latency "$url" >"$file" 2>&1 ||
    die "wrk failed against $url: $(tail -3 "$file")"
}

# Converts wrk's latency notation (e.g. 812.00us, 1.25ms, 2.00s) to microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); print v + 0 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
    else if (v ~ /m$/) { sub(/m$/, "", v); print v * 60e6 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1e6 }
    else print "nan" }'
}

# Prints "RPS P50_US P99_US ERRORS" from a wrk output file; ERRORS adds up socket
# errors and non-2xx/3xx answers so a fast-but-failing server cannot pass unnoticed.
parse_wrk() {
  local file="$1" rps p50 p99 errors
  rps="$(awk '/^Requests\/sec:/ { print $2 }' "$file")"
  p50="$(awk '$1 == "50%" { print $2; exit }' "$file")"
  p99="$(awk '$1 == "99%" { print $2; exit }' "$file")"
  errors="$(awk '
    /Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { n += $NF }
    END { print n + 0 }' "$file")"
  if [ -z "$rps" ] || [ -z "$p50" ] || [ -z "$p99" ]; then
    die "cannot parse wrk output $file"
  fi
  echo "$rps $(to_us "$p50") $(to_us "$p99") $errors"
}

fmt_us() { awk -v u="$1" 'BEGIN { if (u >= 1000) printf "%.2fms", u / 1000; else printf "%.0fus", u }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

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
  read -r grps gp50 gp99 gerr <<<"$g_out"
  read -r nrps np50 np99 nerr <<<"$n_out"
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
vmhwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
gateway_hwm="$(vmhwm_kb "$gateway_pid")"
nginx_hwm=0
nginx_procs=0
for p in "$nginx_pid" $(pgrep -P "$nginx_pid" || true); do
  kb="$(vmhwm_kb "$p")"
  nginx_hwm=$(( nginx_hwm + ${kb:-0} )); nginx_procs=$(( nginx_procs + 1 ))
done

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
